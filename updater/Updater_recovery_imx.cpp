// i.MX recovery: choosing and sending the RAM loader over SDP, then the
// loader as a module on USB.
#include "updater/Updater_recovery_imx.h"

#include <stdio.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "api/Module.h"
#include "api/Tessaline-C.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "updater/BirdFile.h"
#include "updater/KeyValueStore.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterStore.h"
#include "updater/Updater_internal.h"

using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::SystemClass;

namespace {

constexpr uint32_t kDefaultSerial = 0xDEADDEAD;

uint32_t _be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The RAM loader enumerates on USB a while after the jump. The searches
// for it are spaced by pauses that grow from 20 ms to 1 s, so that a loader
// that comes up quickly is found at once, and one that is slow is still
// looked for as long as fifteen searches a second apart would.
constexpr uint64_t kLoaderSearchMs = 15000;
constexpr uint32_t kFirstPauseMs = 20;
constexpr uint32_t kLongestPauseMs = 1000;

// Waits for the next search; false once the search time is used up.
bool _pause_before_next_search(uint64_t deadline, uint32_t& pauseMs) {
  const uint64_t now = aTime_GetMSTicks();
  if (now >= deadline) return false;
  const uint64_t left = deadline - now;
  aTime_MSSleep(pauseMs < left ? pauseMs : left);
  pauseMs = pauseMs * 2 < kLongestPauseMs ? pauseMs * 2 : kLongestPauseMs;
  return true;
}

// Finds the RAM loader on USB, with a fresh USB library context before
// every third search (a device that has just enumerated may be invisible to
// an older context).
bool _imx_connect_loader(Module& module, uint32_t serial) {
  const uint64_t deadline = aTime_GetMSTicks() + kLoaderSearchMs;
  uint32_t pauseMs = kFirstPauseMs;
  for (int attempt = 0;; ++attempt) {
    if ((attempt + 1) % 3 == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Tessaline_libusb_exit();
    }
    // A RAM loader presents the device's serial number or, with none
    // programmed, the default one; either is the chip just loaded.
    module.discoverAndConnect(USB, serial);
    if (!module.isConnected() && serial != kDefaultSerial) module.discoverAndConnect(USB, kDefaultSerial);
    if (module.isConnected()) return true;
    if (!_pause_before_next_search(deadline, pauseMs)) return false;
  }
}

// The running RAM loader, reached through the device API: the unique
// identifier (system option 39, sub-indexes 0 to 3, value j into word 3 - j),
// then a reset when asked.
bool _imx_loader_read_identifier(UpdaterDisplayInterface& display, uint32_t serial, Fingerprint& fingerprint,
                                 bool resetAfter, std::string& stop) {
  Module module(0, static_cast<uint8_t>(0));
  if (_disableEther(module, display) != aErrNone) {
    stop = _recovery_stop("RAM loader search", "network discovery could not be switched off", kNextImxLoaderRunning);
    return false;
  }
  if (!_imx_connect_loader(module, serial)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    char cause[160];
    snprintf(cause, sizeof cause, "the RAM loader did not appear on USB as %08X within %llu s of its start", serial,
             static_cast<unsigned long long>(kLoaderSearchMs / 1000));
    stop = _recovery_stop("RAM loader start", cause, kNextImxLoaderRunning);
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  for (uint8_t j = 0; j < 4; ++j) {
    uint32_t word = 0;
    const aErr err = system.getUEI32(Corvanta::Tessaline::systemUniqueIdentifier, j, &word);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
      char cause[160];
      snprintf(cause, sizeof cause, "the RAM loader did not give identifier word %d (%s)", j,
               aError_GetErrorText(err));
      stop = _recovery_stop("fingerprint (unique identifier)", cause, kNextImxLoaderRunning);
      return false;
    }
    fingerprint.word[3 - j] = word;
  }
  if (resetAfter) system.reset();
  module.disconnect();
  return true;
}

// Hands the firmware to the RAM loader with the normal upgrade exchange:
// searches for it under the default serial number, then under the device's
// own. A loader that never appears is reported as such; every other
// failure as a failed transfer.
bool _imx_loader_transfer_firmware(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial,
                                   bool useUEIBytes, std::string& stop) {
  Module module(0, static_cast<uint8_t>(0));
  if (_disableEther(module, display) != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    stop = _recovery_stop("firmware transfer", "network discovery could not be switched off", kNextImxLoaderRunning);
    return false;
  }
  const uint64_t deadline = aTime_GetMSTicks() + kLoaderSearchMs;
  uint32_t pauseMs = kFirstPauseMs;
  for (;;) {
    module.discoverAndConnect(USB, kDefaultSerial);
    if (!module.isConnected()) module.discoverAndConnect(USB, serial);
    if (module.isConnected() || !_pause_before_next_search(deadline, pauseMs)) break;
  }
  if (!module.isConnected()) {
    display.message(UpdaterDisplayInterface::ERROR, "Could not connect to device");
    char cause[160];
    snprintf(cause, sizeof cause, "the RAM loader was not found on USB as DEADDEAD or %08X", serial);
    stop = _recovery_stop("firmware transfer", cause, kNextImxLoaderRunning);
    return false;
  }
  const aErr err = _transfer_firmware(display, module, bird, false, useUEIBytes);
  module.disconnect();
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    stop = _recovery_stop("firmware transfer",
                          std::string("the upgrade exchange with the RAM loader failed (") + aError_GetErrorText(err) +
                              ")",
                          kNextImxLoaderRunning);
    return false;
  }
  return true;
}

const char kRomSilent[] = "the boot ROM did not answer its status request";

// Why a carrier could not be opened.
std::string _carrier_failure(const std::string& port) {
  if (port == "USB") {
    char text[128];
    snprintf(text, sizeof text, "no i.MX boot ROM (USB HID %04X:%04X) could be opened", kImxHidVendor, kImxHidProduct);
    return text;
  }
  return port + " could not be opened as a serial port";
}

}  // namespace

const char* const kNextImxRom =
    "The chip stays in its boot ROM (serial download mode); run the same command again to restart the rescue.";
const char* const kNextImxLoaderRunning =
    "The chip runs the RAM loader until it is powered off; power-cycle it into serial download mode and run the "
    "same command again.";

const char* const kNextNoBootLoader =
    "Check that the module is in its boot loader and connected to the port given with -s, then run the same "
    "command again.";

std::string _recovery_stop(const char* phase, const std::string& cause, const char* next) {
  return std::string("Rescue stopped at ") + phase + ": " + cause + ". " + next;
}

uint32_t _recovery_loader_start(BirdFile& bird) {
  const std::vector<BirdBlock> starts = bird.FindBlocks(BirdFile::BLOCK_LOADER_START);
  if (!starts.empty() && starts[0].length >= 4 && starts[0].data) return _be32(starts[0].data);
  return kImxDefaultLoaderStart;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& bird, const std::string& port, std::string* why) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  std::unique_ptr<SDPLoader_Interface> carrier;
  if (port == "USB")
    carrier.reset(new HID_SDPLoader(kImxHidVendor, kImxHidProduct));
  else
    carrier.reset(new Serial_SDPLoader(port.c_str()));
  SDPLoader loader;
  loader.setLoader(std::move(carrier));
  if (loader.init() != 0) {
    if (why) *why = _carrier_failure(port);
    return aErrNotReady;
  }
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  int number = 0;
  for (const BirdBlock& block : blocks) {
    // A loader block begins with its 4-byte load address; one without it
    // cannot be placed.
    if (block.length < 4 || !block.data) {
      if (why) *why = "loader block " + std::to_string(number) + " has no load address";
      return aErrConnection;
    }
    const uint32_t address = _be32(block.data);
    std::vector<uint8_t> image(block.data + 4, block.data + block.length);
    const size_t size = image.size();
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, size, static_cast<int>(address));
    const int result = loader.writeLoader(std::move(image), address);
    if (result != 0) {
      if (why) {
        char text[200];
        const char* what = result == 2   ? kRomSilent
                           : result == 3 ? "the boot ROM answered in the middle of the data"
                                         : "the boot ROM did not confirm the data";
        snprintf(text, sizeof text, "%s (loader block %d of %zu, %zu bytes at 0x%08X, result %d)", what, number + 1,
                 blocks.size(), size, address, result);
        *why = text;
      }
      return aErrConnection;
    }
    ++number;
  }
  loader.startLoader(_recovery_loader_start(bird));
  return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter,
                          std::string& stop) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, updater.StoreDirectory().c_str(), "_get_fingerprint_imx");
  if (!store) {
    stop = _recovery_stop("RAM loader choice", "the store " + updater.StoreDirectory() + " could not be opened",
                          kNextImxRom);
    return false;
  }
  if (serial == 0) serial = kDefaultSerial;
  UpdaterStoreItem device;
  bool found = store->FindDevice(serial, &device);
  std::string fileName;
  if (!birdFile.empty()) {
    if (serial == kDefaultSerial) {
      display.message(UpdaterDisplayInterface::ERROR,
                      "Add serial number or remove the bird filename to use a default recovery image.");
      stop = _recovery_stop("RAM loader choice",
                            "a BIRD file is only used with the module's serial number (-d), and -N has none",
                            kNextImxRom);
      return false;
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
      stop = _recovery_stop("RAM loader fetch", cause,
                            "Nothing was sent to the chip; check the update server (-u) and the network, then run "
                            "the same command again.");
      return false;
    }
  }
  BirdFile bird;
  try {
    if (!birdFile.empty())
      bird = BirdFile(birdFile.c_str());
    else if (found && !fileName.empty())
      bird = device.ReadBirdFile(fileName.c_str());
    else
      throw std::runtime_error("No recovery loader image for this device");
  } catch (const std::exception& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    stop = _recovery_stop("RAM loader file", e.what(), kNextImxRom);
    return false;
  }
  std::string why;
  if (_transfer_recovery_loader(display, bird, port, &why) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    // A ROM that never answered may not be there at all.
    const bool silent = why.compare(0, sizeof kRomSilent - 1, kRomSilent) == 0 || why == _carrier_failure(port);
    stop = _recovery_stop("RAM loader transfer", why, silent ? kNextNoBootLoader : kNextImxRom);
    return false;
  }
  return _imx_loader_read_identifier(display, serial, fingerprint, resetAfter, stop);
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial, bool useUEIBytes,
                           std::string& stop) {
  return _imx_loader_transfer_firmware(display, bird, serial, useUEIBytes, stop);
}
