// i.MX recovery: choosing and sending the RAM loader over SDP, then the
// loader as a module on USB.
#include "updater/Updater_recovery_imx.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "updater/BirdFile.h"
#include "updater/KeyValueStore.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

namespace {

constexpr uint32_t kDefaultSerial = 0xDEADDEAD;

uint32_t _be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The running RAM loader, reached through the device API: connect to it on
// USB (default serial, else serial), read the unique identifier (system
// option 39, sub-indexes 0-3, value j into word 3 - j) and reset it when
// asked; or hand it the firmware with the normal upgrade exchange. The
// device API is not part of this build yet, so both say so and fail.
bool _imx_loader_read_identifier(uint32_t, Fingerprint&, bool) {
  Log::log(DEBUG_APP, "Could not connect to device.\n");
  Log::log(DEBUG_APP, "The i.MX RAM loader is reached through the device API, which this build lacks.\n");
  return false;
}

bool _imx_loader_transfer_firmware(UpdaterDisplayInterface&, BirdFile&, uint32_t, bool) {
  Log::log(DEBUG_Updater, "The i.MX firmware transfer needs the upgrade exchange, which this build lacks.\n");
  return false;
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
  return _imx_loader_read_identifier(serial, fingerprint, resetAfter);
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial, bool useUEIBytes) {
  if (!_imx_loader_transfer_firmware(display, bird, serial, useUEIBytes)) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}
