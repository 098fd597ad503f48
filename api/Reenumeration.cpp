// Module::awaitReturn: bounded searches for a module that left its link and
// comes back, with a fresh USB context before every third search on USB.
#include <string>

#include "api/Module.h"
#include "api/Reenumeration.h"
#include "api/Tessaline-C.h"
#include "common/aDefs.h"
#include "common/aLinkSpec.h"
#include "common/aTime.h"
#include "common/discover.h"

namespace Corvanta {
namespace Tessaline {

namespace {

constexpr unsigned kUsbWays = Reenumeration::kSerial | Reenumeration::kAlternateSerial |
                              Reenumeration::kLoaderAtPlace | Reenumeration::kLoaderSerial;

struct LoaderAtPlace {
  const std::string* place;
  linkSpec spec;
  bool found;
};

bool _collectLoaderAtPlace(const linkSpec* spec, bool* counted, void* ref) {
  auto* search = static_cast<LoaderAtPlace*>(ref);
  if (spec->serial_num != aDEFS_LOADER_SERIAL) return true;
  char place[48] = "";
  aLinkSpec_Place(spec, place, sizeof place);
  *counted = true;
  if (search->found || *search->place != place) return true;
  search->spec = *spec;
  search->found = true;
  return true;
}

}  // namespace

void Module::_refreshUsbContext(const Reenumeration& plan) {
  linkSpec spec{};
  const bool usbLink = getLinkSpecifier(&spec) == aErrNone && spec.type == USB;
  if (!(plan.ways & kUsbWays) && !((plan.ways & Reenumeration::kReconnect) && usbLink)) return;
  // Releasing the context frees every libusb object made from it, so it is
  // released only while no link of this process is open on it. This
  // module's own link was closed before the search (awaitReturn closes it).
  // A routed module shares its router's link, which stays open: no refresh
  // for it. Beyond that the callers, the update engine's waits, hold no
  // other link while they wait for the one module they update (a direct
  // update opens only that module's link, and the engine runs no other USB
  // work on other threads meanwhile).
  if (routed || isConnected()) return;
  Tessaline_libusb_exit();
  if (plan.onRefresh) plan.onRefresh();
}

aErr Module::_searchOnce(const Reenumeration& plan) {
  aErr err = aErrNotFound;
  // A way that leaves the module connected has found it (when the plan
  // allows, also if the address query after the connection failed); one
  // that did not leaves the link closed for the next.
  auto found = [this, &err, &plan](aErr result) {
    err = result;
    if (isConnected() && (result == aErrNone || !plan.requireAnswer)) return true;
    disconnect();
    return false;
  };
  if ((plan.ways & Reenumeration::kReconnect) && found(reconnect())) return aErrNone;
  if ((plan.ways & Reenumeration::kSerial) && found(discoverAndConnect(USB, plan.serial))) return aErrNone;
  if ((plan.ways & Reenumeration::kAlternateSerial) && plan.alternateSerial != 0 &&
      plan.alternateSerial != plan.serial && found(discoverAndConnect(USB, plan.alternateSerial)))
    return aErrNone;
  if ((plan.ways & Reenumeration::kLoaderAtPlace) && !plan.place.empty()) {
    // Several modules may wait in their loader under the same serial
    // number; only the one at the place is taken.
    LoaderAtPlace search{&plan.place, linkSpec{}, false};
    aDiscovery_EnumerateModules(USB, _collectLoaderAtPlace, &search, 0);
    if (found(search.found ? connectFromSpec(search.spec) : aErrNotFound)) return aErrNone;
  }
  if ((plan.ways & Reenumeration::kLoaderSerial) && found(connect(USB, aDEFS_LOADER_SERIAL))) return aErrNone;
  return err;
}

aErr Module::awaitReturn(const Reenumeration& plan) {
  if (plan.tries <= 0 && plan.timeLimitMs == 0) return aErrParam;
  const uint64_t deadline = plan.timeLimitMs ? aTime_GetMSTicks() + plan.timeLimitMs : 0;
  uint32_t pauseMs = plan.firstPauseMs;
  aErr err = aErrNotFound;
  for (int index = 0;; ++index) {
    if (plan.stopRequested && plan.stopRequested()) return aErrCancel;
    if (!isConnected()) {
      disconnect();
      if (Reenumeration::RefreshesBefore(index)) _refreshUsbContext(plan);
      if (plan.beforeSearch) plan.beforeSearch(index);
      err = _searchOnce(plan);
    } else if (plan.beforeSearch) {
      plan.beforeSearch(index);
    }
    if (isConnected()) {
      if (!plan.accept || plan.accept(*this)) return aErrNone;
      err = aErrTimeout;
    }
    if (plan.afterMiss) plan.afterMiss(index);
    if (plan.stopRequested && plan.stopRequested()) return aErrCancel;
    if (plan.tries > 0 && index + 1 >= plan.tries) break;
    uint32_t pause = pauseMs;
    if (deadline) {
      const uint64_t now = aTime_GetMSTicks();
      if (now >= deadline) break;
      if (deadline - now < pause) pause = static_cast<uint32_t>(deadline - now);
    }
    aTime_MSSleep(pause);
    if (plan.longestPauseMs > pauseMs) pauseMs = pauseMs * 2 < plan.longestPauseMs ? pauseMs * 2 : plan.longestPauseMs;
  }
  return err;
}

}  // namespace Tessaline
}  // namespace Corvanta
