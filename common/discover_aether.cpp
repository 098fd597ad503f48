// Link-server discovery: the choice between the two searches, the local
// multicast search and the record de-duplication they share.
#include "common/discover_aether.h"

#include <string.h>

#include "common/aMulticast.h"

namespace {

// Parsed from text so that it compares equal to addresses from the same parser. It is 0 if parsing
// fails.
uint32_t sLoopback() {
  uint32_t address = 0;
  aDiscovery_ParseIPv4("127.0.0.1", &address);
  return address;
}

uint32_t sGroup() {
  uint32_t address = 0;
  aDiscovery_ParseIPv4(aETHER_MULTICAST_GROUP, &address);
  return address;
}

}  // namespace

// A linear scan; a null list or spec counts as new. Records that differ only in fields other than
// type, serial number, address and port count as duplicates.
bool _isNewSpec(zlist_t* found, const linkSpec* spec) {
  if (!found || !spec) return true;
  for (void* item = zlist_first(found); item; item = zlist_next(found)) {
    const linkSpec* earlier = static_cast<const linkSpec*>(item);
    if (earlier->type == spec->type && earlier->serial_num == spec->serial_num &&
        earlier->t.ip.ip_address == spec->t.ip.ip_address &&
        earlier->t.ip.ip_port == spec->t.ip.ip_port)
      return false;
  }
  return true;
}

bool aDiscovery_ReportLinkSpec(zlist_t* found, const linkSpec* spec,
                               aDiscoveryModuleFoundProc cbFound, void* vpRef, uint8_t* count) {
  // A duplicate returns true, so the search goes on without calling the callback. The record is
  // remembered before the callback runs. If copying or appending fails, it is dropped silently and
  // the search continues.
  if (!_isNewSpec(found, spec)) return true;
  linkSpec* kept = aLinkSpec_Copy(*spec);
  if (!kept) return true;
  if (zlist_append(found, kept) != 0) {
    aLinkSpec_Destroy(&kept);
    return true;
  }
  // The callback gets its own copy: what it does with it cannot touch the
  // remembered record.
  linkSpec handed = *spec;
  bool counted = false;
  const bool more = cbFound(&handed, &counted, vpRef);
  // The count stops at 255 to fit the uint8_t result.
  if (counted && *count < UINT8_MAX) ++*count;
  return more;
}

void aDiscovery_DestroyLinkSpecList(zlist_t** found) {
  if (!found || !*found) return;
  // Each record is popped and destroyed before the list itself. A null pointer or null list is
  // accepted.
  for (void* item = zlist_pop(*found); item; item = zlist_pop(*found)) {
    linkSpec* spec = static_cast<linkSpec*>(item);
    aLinkSpec_Destroy(&spec);
  }
  zlist_destroy(found);
}

uint8_t _findLinkSpecs_multicast(bool localOnly, aDiscoveryModuleFoundProc cbFound, void* vpRef) {
  if (!cbFound) return 0;
  zlist_t* found = zlist_new();
  if (!found) return 0;
  const uint32_t loopback = sLoopback();
  const uint32_t group = sGroup();
  const uint8_t request[4] = {
      static_cast<uint8_t>(aETHER_REQUEST), static_cast<uint8_t>(aETHER_REQUEST >> 8),
      static_cast<uint8_t>(aETHER_REQUEST >> 16), static_cast<uint8_t>(aETHER_REQUEST >> 24)};
  uint8_t count = 0;
  bool more = true;
  // Port pair k uses request port 9850+k and reply port 9950+k; for k = 3 these are 9853 and 9953.
  // The loop ends early once the callback returns false.
  for (uint16_t k = 0; k < aETHER_PORT_PAIRS && more; ++k) {
    // A request port that can be bound is held by no link server.
    aMulticast* probe = aMulticast_Create(loopback, group, aETHER_REQUEST_PORT + k,
                                          aMULTICAST_RECEIVER);
    if (probe) {
      aMulticast_Destroy(&probe);
      continue;
    }
    // The reply receiver is opened before the request is sent, so a quick answer is not lost. Only
    // one reply is read per pair.
    aMulticast* replies =
        aMulticast_Create(loopback, group, aETHER_REPLY_PORT + k, aMULTICAST_RECEIVER);
    aMulticast* sender =
        aMulticast_Create(loopback, group, aETHER_REQUEST_PORT + k, aMULTICAST_SENDER);
    if (replies && sender &&
        aMulticast_Send(sender, request, sizeof(request)) == static_cast<int32_t>(sizeof(request))) {
      // Room for more than a record, so that a longer datagram is not taken
      // for one.
      uint8_t reply[2 * sizeof(linkSpec)];
      if (aMulticast_Receive(replies, reply, sizeof(reply)) ==
          static_cast<int32_t>(sizeof(linkSpec))) {
        linkSpec spec;
        memcpy(&spec, reply, sizeof(spec));
        if (!localOnly || spec.t.ip.ip_address == loopback)
          more = aDiscovery_ReportLinkSpec(found, &spec, cbFound, vpRef, &count);
      }
    }
    // Each socket is closed whichever step failed, so no port stays bound into the next pair.
    if (sender) aMulticast_Destroy(&sender);
    if (replies) aMulticast_Destroy(&replies);
  }
  aDiscovery_DestroyLinkSpecList(&found);
  return count;
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc cbFound, void* vpRef,
                                           uint32_t networkInterface) {
  if (!cbFound) return 0;
  // The interface list only tells whether the host has any IPv4 interface. With none, or when 0 or
  // loopback is asked, the local multicast search runs with localOnly. Otherwise the address
  // becomes text for the beacon search, which reports every record; a failed conversion finds
  // nothing.
  const bool localOnly = networkInterface == 0 || networkInterface == sLoopback();
  uint32_t interfaces[aETHER_MAX_INTERFACES];
  const uint32_t interfaceCount = aDiscovery_GetIPv4Interfaces(interfaces, aETHER_MAX_INTERFACES);
  if (localOnly || interfaceCount == 0) return _findLinkSpecs_multicast(true, cbFound, vpRef);
  char text[16];  // the shortest buffer the conversion takes
  if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof(text)) == 0) return 0;
  return _findLinkSpecs_beaconHelper(text, false, cbFound, vpRef);
}
