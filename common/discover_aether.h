// Link-server discovery: modules that a link server shares, each announced
// as a whole 128-byte linkSpec.
//
// On this host a link server holds UDP request port 9850+k (k = 0..49) on the
// multicast group 224.0.0.7 over 127.0.0.1 and answers the 4-byte request
// BA DC CD AB with its record on port 9950+k. On a network interface link
// servers publish their record as a zbeacon on UDP port 8585; the search
// publishes "Tessaline2-Discovery" meanwhile and listens for about 2.2 s.
#pragma once

#include <czmq.h>
#include <stdbool.h>
#include <stdint.h>

#include "common/discover.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aETHER_MULTICAST_GROUP "224.0.0.7"
#define aETHER_REQUEST_PORT 9850
#define aETHER_REPLY_PORT 9950
#define aETHER_PORT_PAIRS 50
#define aETHER_REQUEST 0xABCDDCBAu
#define aETHER_BEACON_PORT 8585
#define aETHER_BEACON_INTERVAL_MS 100
#define aETHER_BEACON_WAITS 22
#define aETHER_CLIENT_BEACON "Tessaline2-Discovery"
#define aETHER_MAX_INTERFACES 50

// The enumeration of the link-server kinds (4 to 7). networkInterface 0 or
// 127.0.0.1 (or a host without IPv4 interfaces) asks the link servers on this
// host by multicast; any other address listens for beacons on that interface.
// The count of modules the callback counted, at most 255.
uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc cbFound, void* vpRef,
                                           uint32_t networkInterface);

// Asks each port pair once and reads one reply. With localOnly, records whose
// ip_address is not 127.0.0.1 are skipped.
uint8_t _findLinkSpecs_multicast(bool localOnly, aDiscoveryModuleFoundProc cbFound, void* vpRef);

// Listens for link-server beacons with the beacon interface as it is set.
// With localOnly, only records for 127.0.0.1 or this host's beacon address
// are reported. A beacon actor that cannot start, or no usable interface,
// finds nothing.
uint8_t _findLinkSpecs_beacon(bool localOnly, aDiscoveryModuleFoundProc cbFound, void* vpRef);

// _findLinkSpecs_beacon with the beacon interface set to interfaceText under
// the interface lock, the previous setting restored afterwards. 0 when the
// text is not acceptable (see zBeaconInterface.h).
uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly,
                                    aDiscoveryModuleFoundProc cbFound, void* vpRef);

// true unless a record in found (a list of linkSpec*) has the same type,
// serial_num, ip_address and ip_port as spec.
bool _isNewSpec(zlist_t* found, const linkSpec* spec);

// Remembers spec when it is new and hands a copy to the callback. *count
// grows when the callback counts it (saturating). Returns the callback's
// continue flag (true for a record already seen).
bool aDiscovery_ReportLinkSpec(zlist_t* found, const linkSpec* spec,
                               aDiscoveryModuleFoundProc cbFound, void* vpRef, uint8_t* count);

// Frees the records in found and the list.
void aDiscovery_DestroyLinkSpecList(zlist_t** found);

#ifdef __cplusplus
}
#endif
