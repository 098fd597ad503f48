// i.MX recovery: choosing and sending the RAM loader over SDP, then the
// loader as a module on USB.
#include "updater/Updater_recovery_imx.h"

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

constexpr int kConnectTries = 15;

// Finds the RAM loader on USB, in up to 15 tries a second apart, with a
// fresh USB library context before tries 2, 5, 8, 11 and 14 (a device that
// has just enumerated may be invisible to an older context).
bool _imx_connect_loader(Module& module, uint32_t serial) {
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    if ((attempt + 1) % 3 == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Tessaline_libusb_exit();
    }
    // A RAM loader presents the device's serial number or, with none
    // programmed, the default one; either is the chip just loaded.
    module.discoverAndConnect(USB, serial);
    if (!module.isConnected() && serial != kDefaultSerial) module.discoverAndConnect(USB, kDefaultSerial);
    if (module.isConnected()) return true;
    aTime_MSSleep(1000);
  }
  return false;
}

// The running RAM loader, reached through the device API: the unique
// identifier (system option 39, sub-indexes 0 to 3, value j into word 3 - j),
// then a reset when asked.
bool _imx_loader_read_identifier(UpdaterDisplayInterface& display, uint32_t serial,
                                 Fingerprint& fingerprint, bool resetAfter) {
  Module module(0, static_cast<uint8_t>(0));
  if (_disableEther(module, display) != aErrNone) return false;
  if (!_imx_connect_loader(module, serial)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  for (uint8_t j = 0; j < 4; ++j) {
    uint32_t word = 0;
    if (system.getUEI32(Corvanta::Tessaline::systemUniqueIdentifier, j, &word) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
      return false;
    }
    fingerprint.word[3 - j] = word;
  }
  if (resetAfter) system.reset();
  module.disconnect();
  return true;
}

// Hands the firmware to the RAM loader with the normal upgrade exchange:
// up to 15 rounds of looking for it under the default serial number, then
// under the device's own. A loader that never appears is reported as such;
// every other failure as a failed transfer.
bool _imx_loader_transfer_firmware(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial,
                                   bool useUEIBytes) {
  Module module(0, static_cast<uint8_t>(0));
  if (_disableEther(module, display) != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    return false;
  }
  for (int round = 0; round < kConnectTries && !module.isConnected(); ++round) {
    module.discoverAndConnect(USB, kDefaultSerial);
    if (!module.isConnected()) module.discoverAndConnect(USB, serial);
    if (!module.isConnected()) aTime_MSSleep(1000);
  }
  if (!module.isConnected()) {
    display.message(UpdaterDisplayInterface::ERROR, "Could not connect to device");
    return false;
  }
  const aErr err = _transfer_firmware(display, module, bird, false, useUEIBytes);
  module.disconnect();
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

}  // namespace

uint32_t _recovery_loader_start(BirdFile& bird) {
  const std::vector<BirdBlock> starts = bird.FindBlocks(BirdFile::BLOCK_LOADER_START);
  if (!starts.empty() && starts[0].length >= 4 && starts[0].data) return _be32(starts[0].data);
  return kImxDefaultLoaderStart;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& bird, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  std::unique_ptr<SDPLoader_Interface> carrier;
  if (port == "USB")
    carrier.reset(new HID_SDPLoader(kImxHidVendor, kImxHidProduct));
  else
    carrier.reset(new Serial_SDPLoader(port.c_str()));
  SDPLoader loader;
  loader.setLoader(std::move(carrier));
  if (loader.init() != 0) return aErrNotReady;
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  int number = 0;
  for (const BirdBlock& block : blocks) {
    // A loader block begins with its 4-byte load address; one without it
    // cannot be placed.
    if (block.length < 4 || !block.data) return aErrConnection;
    const uint32_t address = _be32(block.data);
    std::vector<uint8_t> image(block.data + 4, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, image.size(),
             static_cast<int>(address));
    if (loader.writeLoader(std::move(image), address) != 0) return aErrConnection;
    ++number;
  }
  loader.startLoader(_recovery_loader_start(bird));
  return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, updater.StoreDirectory().c_str(), "_get_fingerprint_imx");
  if (!store) return false;
  if (serial == 0) serial = kDefaultSerial;
  UpdaterStoreItem device;
  bool found = store->FindDevice(serial, &device);
  std::string fileName;
  if (!birdFile.empty()) {
    if (serial == kDefaultSerial) {
      display.message(UpdaterDisplayInterface::ERROR,
                      "Add serial number or remove the bird filename to use a default recovery image.");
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
    return false;
  }
  if (_transfer_recovery_loader(display, bird, port) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }
  return _imx_loader_read_identifier(display, serial, fingerprint, resetAfter);
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial, bool useUEIBytes) {
  return _imx_loader_transfer_firmware(display, bird, serial, useUEIBytes);
}
