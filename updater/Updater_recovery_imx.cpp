// The i.MX family: choosing the RAM loader and sending it over SDP, then
// the loader as a module on USB.
#include "updater/Updater_recovery_imx.h"

#include <stdio.h>

#include <exception>
#include <memory>
#include <vector>

#include "api/Module.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "common/aDefs.h"
#include "platform/unix/Log.h"
#include "recovery/RecoveryStop.h"
#include "recovery/imx/ImxRescue.h"
#include "updater/BirdFile.h"
#include "updater/store/KeyValueStore.h"
#include "updater/RecoveryFamily.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/store/UpdaterStore.h"
#include "updater/Updater_internal.h"

using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::Reenumeration;
using Corvanta::Tessaline::SystemClass;

namespace {

constexpr uint32_t kDefaultSerial = aDEFS_LOADER_SERIAL;

// The RAM loader enumerates on USB a while after the jump. The searches
// for it are spaced by pauses that grow from 20 ms to 1 s, so that a loader
// that comes up quickly is found at once, and one that is slow is still
// looked for as long as fifteen searches a second apart would.
constexpr uint64_t kLoaderSearchMs = 15000;
constexpr uint32_t kFirstPauseMs = 20;
constexpr uint32_t kLongestPauseMs = 1000;

// The wait for the RAM loader on USB under either serial number, first
// under `first`: searches with growing pauses for kLoaderSearchMs, with a
// fresh USB library context before every third (a device that has just
// enumerated may be invisible to an older context). True once connected.
bool _imx_await_loader(Module& module, uint32_t first, uint32_t second) {
  Reenumeration plan;
  plan.serial = first;
  plan.alternateSerial = second;
  plan.ways = Reenumeration::kSerial | Reenumeration::kAlternateSerial;
  plan.timeLimitMs = kLoaderSearchMs;
  plan.firstPauseMs = kFirstPauseMs;
  plan.longestPauseMs = kLongestPauseMs;
  plan.onRefresh = [] { Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n"); };
  return module.awaitReturn(plan) == aErrNone;
}

// Finds the RAM loader on USB. A RAM loader presents the device's serial
// number or, with none programmed, the default one; either is the chip just
// loaded.
bool _imx_connect_loader(Module& module, uint32_t serial) {
  return _imx_await_loader(module, serial, kDefaultSerial);
}

// The running RAM loader, reached through the device API: the unique
// identifier (system option 39, sub-indexes 0 to 3, value j into word 3 - j),
// then a reset when asked. Fills `stop` when it fails.
aErr _imx_loader_read_identifier(UpdaterDisplayInterface& display, uint32_t serial, Fingerprint& fingerprint,
                                 bool resetAfter, std::string& stop) {
  Module module(0, static_cast<uint8_t>(0));
  aErr err = _disableEther(module, display);
  if (err != aErrNone) {
    stop = Recovery_StopLine("RAM loader search", "network discovery could not be switched off",
                             kImxNextLoaderRunning);
    return err;
  }
  if (!_imx_connect_loader(module, serial)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    char cause[160];
    snprintf(cause, sizeof cause, "the RAM loader did not appear on USB as %08X within %llu s of its start", serial,
             static_cast<unsigned long long>(kLoaderSearchMs / 1000));
    stop = Recovery_StopLine("RAM loader start", cause, kImxNextLoaderRunning);
    return aErrNotFound;
  }
  SystemClass system;
  system.init(&module, 0);
  for (uint8_t j = 0; j < 4; ++j) {
    uint32_t word = 0;
    err = system.getUEI32(Corvanta::Tessaline::systemUniqueIdentifier, j, &word);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
      char cause[160];
      snprintf(cause, sizeof cause, "the RAM loader did not give identifier word %d (%s)", j,
               aError_GetErrorText(err));
      stop = Recovery_StopLine("fingerprint (unique identifier)", cause, kImxNextLoaderRunning);
      return err;
    }
    fingerprint.word[3 - j] = word;
  }
  if (resetAfter) system.reset();
  module.disconnect();
  return aErrNone;
}

// Hands the firmware to the RAM loader with the normal upgrade exchange:
// searches for it under the default serial number, then under the device's
// own. A loader that never appears is reported as such; every other
// failure as a failed transfer. Fills `stop` when it fails.
aErr _imx_loader_transfer_firmware(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial,
                                   bool useUEIBytes, std::string& stop) {
  Module module(0, static_cast<uint8_t>(0));
  aErr err = _disableEther(module, display);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    stop = Recovery_StopLine("firmware transfer", "network discovery could not be switched off",
                             kImxNextLoaderRunning);
    return err;
  }
  if (!_imx_await_loader(module, kDefaultSerial, serial)) {
    display.message(UpdaterDisplayInterface::ERROR, "Could not connect to device");
    char cause[160];
    snprintf(cause, sizeof cause, "the RAM loader was not found on USB as DEADDEAD or %08X", serial);
    stop = Recovery_StopLine("firmware transfer", cause, kImxNextLoaderRunning);
    return aErrNotFound;
  }
  err = _transfer_firmware(display, module, bird, false, useUEIBytes);
  module.disconnect();
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    stop = Recovery_StopLine("firmware transfer",
                             std::string("the upgrade exchange with the RAM loader failed (") +
                                 aError_GetErrorText(err) + ")",
                             kImxNextLoaderRunning);
  }
  return err;
}

// Chooses the RAM loader's BIRD file: the one given (which needs the
// module's serial number), else the device's latest stored build, else
// the build the update server has for it (fetched into the store).
aErr _imx_load_loader_bird(Updater& updater, const RecoveryTarget& target, uint32_t serial, BirdFile& bird,
                           std::string& stop) {
  UpdaterDisplayInterface& display = updater.Display();
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, updater.StoreDirectory().c_str(), "_get_fingerprint_imx");
  if (!store) {
    stop = Recovery_StopLine("RAM loader choice", "the store " + updater.StoreDirectory() + " could not be opened",
                             kImxNextRom);
    return aErrNotFound;
  }
  UpdaterStoreItem device;
  bool found = store->FindDevice(serial, &device);
  std::string fileName;
  if (!target.birdFile.empty()) {
    if (serial == kDefaultSerial) {
      display.message(UpdaterDisplayInterface::ERROR,
                      "Add serial number or remove the bird filename to use a default recovery image.");
      stop = Recovery_StopLine("RAM loader choice",
                               "a BIRD file is only used with the module's serial number (-d), and -N has none",
                               kImxNextRom);
      return aErrParam;
    }
  } else if (found && device.IsValid()) {
    fileName = device.settings.GetString("LATEST_DOWNLOAD", "");
  } else {
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serial, std::string(), false, false);
    if (build != 0) {
      fileName = std::to_string(build) + ".bird";
      found = store->FindDevice(serial, &device);
    }
    display.mute_messages(false);
    if (build == 0) {
      char cause[1400];
      const std::string& why = display.muted_errors();
      snprintf(cause, sizeof cause, "the RAM loader build for %08X could not be fetched from %s%s%s", serial,
               updater.Url().c_str(), why.empty() ? "" : ": ", why.c_str());
      stop = Recovery_StopLine("RAM loader fetch", cause,
                               "Nothing was sent to the chip; check the update server (-u) and the network, then "
                               "run the same command again.");
      return aErrNotFound;
    }
  }
  if (target.birdFile.empty() && !(found && !fileName.empty())) {
    const char* const none = "No recovery loader image for this device";
    Log::log(DEBUG_APP, "%s\n", none);
    stop = Recovery_StopLine("RAM loader file", none, kImxNextRom);
    return aErrNotFound;
  }
  try {
    bird = !target.birdFile.empty() ? BirdFile(target.birdFile.c_str()) : device.ReadBirdFile(fileName.c_str());
  } catch (const std::exception& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    stop = Recovery_StopLine("RAM loader file", e.what(), kImxNextRom);
    return aErrRead;
  }
  return aErrNone;
}

class ImxFamily : public RecoveryFamily {
 public:
  explicit ImxFamily(Updater& updater) : updater_(updater) {}

  uint8_t Kind() const override { return 1; }
  const char* NextWhenUnchanged() const override { return kImxNextLoaderRunning; }
  std::string AbsenceNote(const std::string&) const override { return std::string(); }

  // The fingerprint of an i.MX chip is read from its RAM loader: the probe
  // sends the loader and starts it, so a chip that answers is never Absent.
  RecoveryProbe Probe(const RecoveryTarget& target, Fingerprint& fingerprint, std::string& stop) override {
    const uint32_t serial = target.serial == 0 ? kDefaultSerial : target.serial;
    BirdFile bird;
    if (_imx_load_loader_bird(updater_, target, serial, bird, stop) != aErrNone) return RecoveryProbe::Failed;
    std::string why;
    if (_transfer_recovery_loader(updater_.Display(), bird, target.port, &why) != aErrNone) {
      Log::log(DEBUG_APP, "Error loading liveloader.\n");
      // A ROM that never answered may not be there at all.
      stop = Recovery_StopLine("RAM loader transfer", why,
                               ImxRescue_RomMayBeAbsent(why, target.port) ? kRecoveryNextNoBootLoader : kImxNextRom);
      return RecoveryProbe::Failed;
    }
    // The file given holds the firmware too: the rescue goes on with it.
    if (!target.birdFile.empty()) probedBird_.reset(new BirdFile(std::move(bird)));
    return _imx_loader_read_identifier(updater_.Display(), serial, fingerprint, target.resetAfter, stop) == aErrNone
               ? RecoveryProbe::Found
               : RecoveryProbe::Failed;
  }

  bool TakeProbedBird(BirdFile& bird) override {
    if (!probedBird_) return false;
    bird = std::move(*probedBird_);
    probedBird_.reset();
    return true;
  }

  aErr Recover(BirdFile& bird, const Fingerprint&, const RecoveryTarget&, uint32_t serial,
               std::string& stop) override {
    return _imx_loader_transfer_firmware(updater_.Display(), bird, serial, updater_.UEIBytesLoad(), stop);
  }

 private:
  Updater& updater_;
  std::unique_ptr<BirdFile> probedBird_;
};

}  // namespace

uint32_t _recovery_loader_start(BirdFile& bird) {
  return ImxRescue_LoaderStart(RecoveryFamily_Blocks(bird, BirdFile::BLOCK_LOADER_START));
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& bird, const std::string& port, std::string* why) {
  return ImxRescue_SendLoader(RecoveryFamily_Blocks(bird, BirdFile::BLOCK_LOADER), _recovery_loader_start(bird), port,
                              why);
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial, bool useUEIBytes,
                           std::string& stop) {
  return _imx_loader_transfer_firmware(display, bird, serial, useUEIBytes, stop) == aErrNone;
}

std::unique_ptr<RecoveryFamily> RecoveryFamily_Imx(Updater& updater) {
  return std::unique_ptr<RecoveryFamily>(new ImxFamily(updater));
}
