// Finding the module an update is for, also when an earlier update of it was
// interrupted and left it waiting in its loader under the default serial
// number. Such a loader is written only when the store's record of that
// interrupted update names the place where it waits (or when the user
// confirms with -OVERRIDE that the one waiting module is theirs); a module
// that might belong to someone else is never touched.
#include "updater/Updater_resume.h"

#include <stdio.h>

#include <algorithm>

#include "common/aTime.h"
#include "common/discover.h"
#include "platform/unix/Log.h"
#include "updater/UpdateStop.h"
#include "updater/UpdaterDisplayInterface.h"

using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::Reenumeration;

namespace {

constexpr int kReattachTries = 15;
constexpr uint32_t kReattachPauseMs = 1000;
// A restarting module is looked for often at first, then once a second.
constexpr uint32_t kInterruptedFirstPauseMs = 250;
constexpr uint32_t kInterruptedLongestPauseMs = 1000;

bool _collect_loader(const linkSpec* spec, bool* counted, void* ref) {
  if (spec->serial_num == kLoaderSerial) {
    auto* found = static_cast<std::vector<WaitingLoader>*>(ref);
    WaitingLoader loader;
    loader.spec = *spec;
    loader.transport = spec->type == USB ? "USB" : "TCPIP";
    char place[48];
    aLinkSpec_Place(spec, place, sizeof place);
    loader.place = place;
    found->push_back(loader);
    *counted = true;
  }
  return true;
}

std::string _list(const std::vector<WaitingLoader>& loaders) {
  std::string text;
  for (const WaitingLoader& loader : loaders) {
    if (!text.empty()) text += ", ";
    text += loader.transport + " " + (loader.place.empty() ? "(place unknown)" : loader.place);
  }
  return text;
}


}  // namespace

std::string _place_of(const Module& module, std::string* transport) {
  linkSpec spec{};
  char place[48] = "";
  if (module.getLinkSpecifier(&spec) == aErrNone) aLinkSpec_Place(&spec, place, sizeof place);
  if (transport) *transport = spec.type == USB ? "USB" : spec.type == TCPIP ? "TCPIP" : "";
  return place;
}

std::vector<WaitingLoader> _find_waiting_loaders(bool tcpip) {
  std::vector<WaitingLoader> found;
  aDiscovery_EnumerateModules(USB, _collect_loader, &found, 0);
  if (tcpip) aDiscovery_EnumerateModules(TCPIP, _collect_loader, &found, 0);
  return found;
}

const WaitingLoader* _loader_at(const std::vector<WaitingLoader>& loaders, const UpdateJournal& journal) {
  for (const WaitingLoader& loader : loaders)
    if (!loader.place.empty() && loader.transport == journal.transport && loader.place == journal.place)
      return &loader;
  return nullptr;
}

namespace {

struct TcpipCollect {
  uint32_t serial;
  TcpipFindings* found;
};

// The search ends as soon as the module itself answers: the loaders are
// wanted only when it does not.
bool _collect_tcpip(const linkSpec* spec, bool* counted, void* ref) {
  auto* collect = static_cast<TcpipCollect*>(ref);
  if (spec->serial_num == collect->serial) {
    collect->found->own = *spec;
    collect->found->ownFound = true;
    *counted = true;
    return false;
  }
  if (spec->serial_num == kLoaderSerial) _collect_loader(spec, counted, &collect->found->loaders);
  return true;
}

}  // namespace

TcpipFindings _search_tcpip(uint32_t serial) {
  TcpipFindings found;
  TcpipCollect collect{serial, &found};
  aDiscovery_EnumerateModules(TCPIP, _collect_tcpip, &collect, 0);
  return found;
}

const WaitingLoader* _choose_waiting_loader(const std::vector<WaitingLoader>& loaders, uint32_t serial,
                                            const UpdateJournal* journal, bool override,
                                            std::string* reason, std::string* next) {
  char name[16];
  snprintf(name, sizeof name, "%08X", serial);
  const WaitingLoader* chosen = nullptr;
  size_t atPlace = 0;
  if (journal) {
    for (const WaitingLoader& loader : loaders) {
      if (loader.transport == journal->transport && loader.place == journal->place && !loader.place.empty()) {
        chosen = &loader;
        ++atPlace;
      }
    }
  } else if (override && loaders.size() == 1) {
    chosen = &loaders[0];
    atPlace = 1;
  }
  // The link is opened at the loader's place, so loaders sharing the default
  // serial number elsewhere do not stand in the way.
  if (chosen && atPlace == 1) return chosen;
  *reason = std::string("No module answers as ") + name + ", but " + std::to_string(loaders.size()) +
            (loaders.size() == 1 ? " module waits in its loader" : " modules wait in their loader") +
            " under the default serial number DEADDEAD: " + _list(loaders) + ".";
  if (chosen || atPlace > 1 || (override && loaders.size() > 1)) {
    *next = "More than one module waits there, so none was written: leave only module " +
            std::string(name) + " waiting (unplug or power off the others) and run the same command again.";
  } else if (journal) {
    *next = "The interrupted update of " + std::string(name) + " was recorded at " + journal->transport +
            " " + journal->place +
            ", where no module waits, so none was written. Connect it where it was, or, when the one "
            "waiting module is " + name + ", run the same command with -OVERRIDE.";
  } else {
    *next = std::string("No interrupted update of ") + name +
            " is recorded in the store, so none of them is known to be it and none was written. "
            "When the one waiting module is " + name + ", run the same command with -OVERRIDE.";
  }
  return nullptr;
}

aErr _reattach(Module& module, uint32_t serial, const std::string& transport, const std::string& place) {
  module.disconnect();
  Reenumeration plan;
  plan.serial = serial;
  plan.place = place;
  // Over TCP/IP the loader listens where the firmware did; on USB it may
  // come back under the default serial number at the module's place.
  plan.ways = (transport == "TCPIP" ? Reenumeration::kReconnect : 0u) | Reenumeration::kSerial |
              (transport == "USB" ? Reenumeration::kLoaderAtPlace : 0u);
  plan.tries = kReattachTries;
  plan.firstPauseMs = kReattachPauseMs;
  plan.stopRequested = UpdateStop_Requested;
  plan.onRefresh = [] { Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n"); };
  const aErr err = module.awaitReturn(plan);
  return err == aErrNone || err == aErrCancel ? err : aErrNotFound;
}

namespace {

// Over TCP/IP each search is a multicast that itself waits for answers; the
// short pause after a miss only keeps a search that ends at once (no
// network) from running in a tight loop.
aErr _await_over_tcpip(Module& module, uint32_t serial, const UpdateJournal& journal) {
  const uint64_t deadline = aTime_GetMSTicks() + kInterruptedReturnMs;
  for (;;) {
    if (UpdateStop_Requested()) return aErrCancel;
    // The module under its own serial number (anywhere), or the loader at
    // the journal's place.
    const TcpipFindings found = _search_tcpip(serial);
    const WaitingLoader* loader = _loader_at(found.loaders, journal);
    if (found.ownFound || loader) {
      if (module.connectFromSpec(found.ownFound ? found.own : loader->spec) == aErrNone) return aErrNone;
      module.disconnect();
    }
    const uint64_t now = aTime_GetMSTicks();
    if (now >= deadline) return aErrNotFound;
    aTime_MSSleep(static_cast<uint32_t>(std::min<uint64_t>(kInterruptedFirstPauseMs, deadline - now)));
  }
}

}  // namespace

aErr _await_interrupted_module(Module& module, uint32_t serial, const UpdateJournal& journal) {
  module.disconnect();
  if (journal.transport == "TCPIP") return _await_over_tcpip(module, serial, journal);
  Reenumeration plan;
  plan.serial = serial;
  plan.place = journal.place;
  plan.ways = Reenumeration::kSerial | Reenumeration::kLoaderAtPlace;
  plan.requireAnswer = true;
  plan.timeLimitMs = kInterruptedReturnMs;
  plan.firstPauseMs = kInterruptedFirstPauseMs;
  plan.longestPauseMs = kInterruptedLongestPauseMs;
  plan.stopRequested = UpdateStop_Requested;
  plan.onRefresh = [] { Log::log(DEBUG_APP, "Interrupted module not back yet, refreshing libusb context.\n"); };
  const aErr err = module.awaitReturn(plan);
  return err == aErrNone || err == aErrCancel ? err : aErrNotFound;
}
