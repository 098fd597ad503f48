/*
 * Dispatches module discovery by link kind and builds the single-module searches on top of it. For
 * TCPIP, each datagram the platform collects goes to sTcpipReply, which parses it into a temporary
 * linkSpec, hands it to the caller's callback and counts it. FindModule and FindFirstModule run an
 * enumeration whose callback copies the first matching module into a record owned by the search,
 * then stops. A count of zero means nothing matched.
 */
#include "common/discover.h"

#include "common/discover_aether.h"

#include <czmq.h>
#include <string.h>

namespace {

// result holds the sought serial number, which sMatch reads unless firstNonZero is set. It is also
// where the match is copied.
struct Search {
  linkSpec* result;
  bool firstNonZero;  // take the first module with a serial number
};

// Returning true keeps the enumeration going. A match is copied, counted and ends the enumeration,
// so only the first match is kept. With firstNonZero false, a sought serial of 0 matches a module
// that reports 0.
bool sMatch(const linkSpec* found, bool* pbCounted, void* vpRef) {
  Search* search = static_cast<Search*>(vpRef);
  const bool match = search->firstNonZero ? found->serial_num != 0
                                          : found->serial_num == search->result->serial_num;
  if (!match) return true;
  *search->result = *found;
  *pbCounted = true;
  return false;
}

struct TcpipSearch {
  linkType type;
  aDiscoveryModuleFoundProc cbFound;
  void* vpRef;
  uint8_t count;
};

// One datagram of a TCPIP enumeration: shorter ones are not replies.
bool sTcpipReply(const uint8_t* reply, size_t length, uint32_t sender, void* vpRef) {
  TcpipSearch* search = static_cast<TcpipSearch*>(vpRef);
  // Each datagram gets a fresh record, destroyed after the callback because the callback may use
  // it only during the call. A record that cannot be allocated stops the collection. Datagrams
  // that do not parse are skipped.
  linkSpec* spec = aLinkSpec_Create(search->type);
  if (!spec) return false;
  bool more = true;
  if (aDiscovery_ParseReply(reply, length, sender, spec)) {
    bool counted = false;
    more = search->cbFound(spec, &counted, search->vpRef);
    if (counted && search->count < UINT8_MAX) ++search->count;  // the count saturates
  }
  aLinkSpec_Destroy(&spec);
  return more;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, bool firstNonZero,
                uint32_t networkInterface) {
  linkSpec* spec = aLinkSpec_Create(type);
  if (!spec) return nullptr;
  spec->serial_num = serialNumber;
  Search search = {spec, firstNonZero};
  // Zero counted means sMatch never matched, so the record is destroyed.
  if (aDiscovery_EnumerateModules(type, sMatch, &search, networkInterface) == 0)
    aLinkSpec_Destroy(&spec);
  return spec;
}

}  // namespace

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc cbFound,
                                    void* vpRef, uint32_t networkInterface) {
  // A null callback finds nothing. All four link-server kinds run the same link-server
  // enumeration, and the USB search takes no interface.
  if (!cbFound) return 0;
  switch (type) {
    case USB:
      return aDiscovery_EnumerateUSB(type, cbFound, vpRef);
    case TCPIP:
      return aDiscovery_EnumerateTCPIP(type, cbFound, vpRef, networkInterface);
    case AETHER:
    case AETHER_USB:
    case AETHER_TCPIP:
    case AETHER_SERIAL:
      return aDiscovery_Enumerate_aEtherModules(cbFound, vpRef, networkInterface);
    default:
      return 0;
  }
}

uint8_t aDiscovery_EnumerateTCPIP(linkType type, aDiscoveryModuleFoundProc cbFound,
                                  void* vpRef, uint32_t networkInterface) {
  if (!cbFound) return 0;
  TcpipSearch search = {type, cbFound, vpRef, 0};
  aDiscovery_CollectReplies(networkInterface, sTcpipReply, &search);
  return search.count;
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber,
                                uint32_t networkInterface) {
  return sFind(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return sFind(type, 0, true, networkInterface);
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t capacity) {
  if (!list) return 0;
  ziflist_t* interfaces = ziflist_new();
  if (!interfaces) return 0;
  uint32_t count = 0;
  // The loop stops at capacity or at the first interface without an address. Addresses that do not
  // parse are skipped without using a slot.
  for (const char* name = ziflist_first(interfaces); name && count < capacity;
       name = ziflist_next(interfaces)) {
    const char* address = ziflist_address(interfaces);
    if (!address) break;
    uint32_t parsed = 0;
    if (aDiscovery_ParseIPv4(address, &parsed)) list[count++] = parsed;
  }
  ziflist_destroy(&interfaces);
  return count;
}

bool aDiscovery_ParseReply(const uint8_t* reply, size_t length, uint32_t sender,
                           linkSpec* spec) {
  if (!reply || !spec || length < aDISCOVERY_DATAGRAM_SIZE) return false;
  // The serial number is little-endian in bytes 4 to 7: bytes 01 02 03 04 give 0x04030201. Longer
  // datagrams are accepted, and only bytes 1 to 7 and 12 are read.
  const uint32_t serial = static_cast<uint32_t>(reply[4]) | (static_cast<uint32_t>(reply[5]) << 8) |
                          (static_cast<uint32_t>(reply[6]) << 16) |
                          (static_cast<uint32_t>(reply[7]) << 24);
  spec->serial_num = serial;
  spec->module = reply[1];
  // The module is recorded as its own router, with the same byte and serial number. The port is
  // little-endian in bytes 2 and 3.
  spec->router = reply[1];
  spec->router_serial_num = serial;
  spec->model = reply[12];
  spec->t.ip.ip_address = sender;
  spec->t.ip.ip_port = static_cast<uint32_t>(reply[2]) | (static_cast<uint32_t>(reply[3]) << 8);
  return true;
}
