// Link-server discovery on a network interface: link servers publish their
// record as a CZMQ beacon; the search publishes its own beacon meanwhile so
// that servers waiting for clients can see one.
#include <string.h>

#include "common/aLog.h"
#include "common/discover_aether.h"
#include "common/zBeaconInterface.h"

namespace {

struct Beacon {
  zactor_t* actor = nullptr;
  bool publishing = false;
  bool subscribed = false;
};

void sStop(Beacon* beacon) {
  if (!beacon->actor) return;
  if (beacon->publishing) zstr_sendx(beacon->actor, "SILENCE", nullptr);
  if (beacon->subscribed) zstr_sendx(beacon->actor, "UNSUBSCRIBE", nullptr);
  zactor_destroy(&beacon->actor);
}

// Starts the actor on the beacon port; this host's beacon address into host.
// false when the actor does not start, does not answer or finds no usable
// interface (it then reports an empty address).
bool sStart(Beacon* beacon, uint32_t* host) {
  beacon->actor = zactor_new(zbeacon, nullptr);
  if (!beacon->actor) return false;
  // Bounds the wait for the configuration answer.
  zsock_set_rcvtimeo(beacon->actor, 1000);
  if (zsock_send(beacon->actor, "si", "CONFIGURE", aETHER_BEACON_PORT) != 0) return false;
  char* hostname = zstr_recv(beacon->actor);
  const bool usable = hostname && hostname[0] != '\0';
  if (usable && !aDiscovery_ParseIPv4(hostname, host)) *host = 0;
  Log::log(DEBUG_Network, "link-server beacon search on \"%s\": %s\n", zBeaconInterface_get(),
           usable ? hostname : "no usable interface");
  zstr_free(&hostname);
  if (!usable) return false;
  const char* request = aETHER_CLIENT_BEACON;
  beacon->publishing = zsock_send(beacon->actor, "sbi", "PUBLISH", request, strlen(request),
                                  aETHER_BEACON_INTERVAL_MS) == 0;
  beacon->subscribed = zsock_send(beacon->actor, "sb", "SUBSCRIBE", "", static_cast<size_t>(0)) == 0;
  if (!beacon->publishing || !beacon->subscribed) return false;
  zsock_set_rcvtimeo(beacon->actor, aETHER_BEACON_INTERVAL_MS);
  return true;
}

}  // namespace

uint8_t _findLinkSpecs_beacon(bool localOnly, aDiscoveryModuleFoundProc cbFound, void* vpRef) {
  if (!cbFound) return 0;
  zBeaconInterface_prepareCzmq();
  Beacon beacon;
  uint32_t host = 0;
  if (!sStart(&beacon, &host)) {
    sStop(&beacon);
    return 0;
  }
  uint32_t loopback = 0;
  aDiscovery_ParseIPv4("127.0.0.1", &loopback);
  zlist_t* found = zlist_new();
  uint8_t count = 0;
  bool more = found != nullptr;
  for (int wait = 0; wait < aETHER_BEACON_WAITS && more; ++wait) {
    char* sender = zstr_recv(beacon.actor);  // null after the wait
    if (!sender) continue;
    zstr_free(&sender);
    if (!zsock_rcvmore(beacon.actor)) continue;
    zframe_t* payload = zframe_recv(beacon.actor);
    if (!payload) continue;
    // Anything but a whole record (another client's request, say) is not
    // an announcement.
    if (zframe_size(payload) == sizeof(linkSpec)) {
      linkSpec spec;
      memcpy(&spec, zframe_data(payload), sizeof(spec));
      const bool local = spec.t.ip.ip_address == loopback || (host && spec.t.ip.ip_address == host);
      if (!localOnly || local) more = aDiscovery_ReportLinkSpec(found, &spec, cbFound, vpRef, &count);
    }
    zframe_destroy(&payload);
  }
  sStop(&beacon);
  aDiscovery_DestroyLinkSpecList(&found);
  return count;
}

uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly,
                                    aDiscoveryModuleFoundProc cbFound, void* vpRef) {
  if (!zBeaconInterface_backupSetAndLock(interfaceText)) return 0;
  const uint8_t count = _findLinkSpecs_beacon(localOnly, cbFound, vpRef);
  zBeaconInterface_restoreAndUnlock();
  return count;
}
