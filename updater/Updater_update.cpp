// Firmware update over a module's normal link: choose the build, load and
// personalise the BIRD file, connect (directly or through a routing module),
// check the file against the module, transfer loader and firmware, record
// the transfer in the device's settings.
#include <string.h>
#include <time.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "api/Tessaline-C.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "common/aDefs.h"
#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "updater/BirdFile.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterStore.h"
#include "updater/Updater_internal.h"

using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::SystemClass;

namespace {

constexpr uint32_t kLoaderSerial = 0xDEADDEAD;
constexpr int kEnumerationTries = 15;

std::string _bird_name(uint32_t build) { return std::to_string(build) + ".bird"; }

// Connects to the module directly: USB first, then TCP/IP. *inLoader tells
// that only a module waiting in its loader under the default serial number
// answered (a module left there by an interrupted update).
aErr _connect_direct(Module& module, uint32_t serial, UpdaterDisplayInterface& display,
                     bool* inLoader) {
  *inLoader = false;
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) err = module.connect(TCPIP, serial);
  if (err == aErrNotFound && serial != kLoaderSerial) {
    if (module.connect(USB, kLoaderSerial) == aErrNone) {
      display.message(UpdaterDisplayInterface::INFO,
                      "Module %08X not found; continuing with the module waiting in its loader (%08X)",
                      serial, kLoaderSerial);
      *inLoader = true;
      return aErrNone;
    }
  }
  if (err) display.message(UpdaterDisplayInterface::ERROR, "Failed to connect to module [%08X]", serial);
  return err;
}

uint32_t _firmware_bytes(const BirdFile& bird) {
  uint32_t total = 0;
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    if (block.length > 4) total += block.length - 4;
  return total;
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module,
                        uint32_t serial, bool inLoader) {
  if (bird.blockCount == 0) return false;
  if (!bird.hasSerialBlock && !bird.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t moduleSerial = 0;
  const aErr serialErr = system.getSerialNumber(&moduleSerial);
  const bool serialOk = serialErr == aErrNone &&
                        (moduleSerial == serial || (inLoader && moduleSerial == kLoaderSerial));
  if (!serialOk) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", serialErr);
    return false;
  }
  uint8_t model = 0;
  const aErr modelErr = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (modelErr != aErrNone || !bird.ValidateModel(name)) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "Connected device model and Bird file model do not match [%s] (%d)", name,
                    modelErr);
    return false;
  }
  return true;
}

BirdFile Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serial,
                            uint32_t build, bool allowDownload) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(m_display, m_storeDirectory.c_str(), "load_bird");
  if (!store) return BirdFile();
  if (!birdFile.empty()) {
    m_display.message(UpdaterDisplayInterface::INFO, "%s from Birdfile: %s", verb, birdFile.c_str());
    return BirdFile(birdFile.c_str());
  }
  UpdaterStoreItem device = store->AddDevice(serial);
  m_display.message(UpdaterDisplayInterface::INFO, "%s firmware with build: %u", verb, build);
  const std::string name = _bird_name(build);
  try {
    return device.ReadBirdFile(name.c_str());
  } catch (const std::exception&) {
    if (!allowDownload) throw std::runtime_error("Error reading birdfile");
  }
  m_display.message(UpdaterDisplayInterface::INFO, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  return device.ReadBirdFile(name.c_str());
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFileArg,
                              uint8_t moduleAddress, uint32_t routerSerial, bool override) {
  UpdaterDisplayInterface& d = m_display;
  if (serial == 0) {
    d.message(UpdaterDisplayInterface::ERROR, "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(d, m_storeDirectory.c_str(), "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem device;
  store->FindDevice(serial, &device);
  const uint64_t start = aTime_GetMSTicks();
  std::string birdFile = birdFileArg;

  if (birdFile.empty()) {
    if (build == 0) {
      std::string latest;
      std::string version;
      UpdateServerRequest::QueryBuild(serial, latest, version, m_url.c_str());
      build = _build_from_text(latest);
      if (build != 0) {
        try {
          if (!device.IsValid()) throw std::runtime_error("no device folder");
          (void)device.ReadBirdFile(_bird_name(build).c_str());
        } catch (const std::exception&) {
          build = 0;
          d.message(UpdaterDisplayInterface::INFO,
                    "New firmware is available.  Updater will proceed if valid firmware is found locally.");
        }
      }
    }
    if (build == 0) {
      build = static_cast<uint32_t>(device.settings.GetInt("LATEST_DOWNLOAD", 0));
      if (build != 0) d.message(UpdaterDisplayInterface::INFO, "Updating with the Latest Download");
    }
    if (build == 0) {
      build = static_cast<uint32_t>(device.settings.GetInt("LATEST_TRANSFER", 0));
      if (build != 0) d.message(UpdaterDisplayInterface::INFO, "Updating with the Latest Transfer");
    }
    if (build == 0) {
      d.message(UpdaterDisplayInterface::ERROR, "Could not find valid build for this device.");
      return false;
    }
  }

  BirdFile bird;
  try {
    bird = load_bird("Updating", birdFile, serial, build, false);
  } catch (const std::exception& e) {
    Log::log(DEBUG_Updater, "load_bird: %s\n", e.what());
    d.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file");
    return false;
  }

  if (bird.hasSerialBlock) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!bird.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  // Connection.
  Module module(moduleAddress, static_cast<uint8_t>(0));
  bool inLoader = false;
  aErr err = _disableEther(module, d);
  if (!err && routerSerial != 0) {
    if (moduleAddress == 0) {
      const std::vector<DeviceInfo> network = Discover_TLNetwork_Devices(routerSerial, 0);
      if (network.empty()) {
        d.message(UpdaterDisplayInterface::ERROR, "Unable to find modules on Network");
        return false;
      }
      uint16_t address = 0;
      for (const DeviceInfo& info : network)
        if (info.spec.serial_num == serial) address = info.networkAddress;
      if (address == 0) {
        d.message(UpdaterDisplayInterface::ERROR,
                  "Module address required for indirect firmware update, could not find serial number [0x%08X] on network",
                  serial);
        return false;
      }
      module.setModuleAddress(static_cast<uint8_t>(address));
    }
    auto router = std::make_unique<Module>(static_cast<uint8_t>(0), static_cast<uint8_t>(0));
    err = _disableEther(*router, d);
    if (!err) {
      aErr routerErr = router->connect(USB, routerSerial);
      if (routerErr == aErrNotFound) routerErr = router->connect(TCPIP, routerSerial);
      if (routerErr) {
        d.message(UpdaterDisplayInterface::ERROR, "Failed to connect to link module [%08X]", routerSerial);
        return false;
      }
      err = module.connectThroughLinkModule(router.get());
      if (err) d.message(UpdaterDisplayInterface::ERROR, "Failed to connect to module [%08X]", serial);
    }
    router.reset();
  } else if (!err) {
    err = _connect_direct(module, serial, d, &inLoader);
  }
  if (err) return false;

  if (!override && !_validate_birdfile(d, bird, module, serial, inLoader)) {
    d.message(UpdaterDisplayInterface::ERROR, "Birdfile failed validation");
    return false;
  }

  err = _transfer_loader(d, module, bird);
  if (!err && !module.isConnected()) {
    // The module re-enumerated when its loader started: search for it again,
    // with a fresh USB library context every third try.
    module.disconnect();
    for (int attempt = 0; attempt < kEnumerationTries; ++attempt) {
      if ((attempt + 1) % 3 == 0) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Tessaline_libusb_exit();
      }
      module.discoverAndConnect(USB, serial);
      if (module.isConnected()) break;
      aTime_MSSleep(1000);
    }
  }
  const uint64_t firmwareStart = aTime_GetMSTicks();
  uint64_t firmwareEnd = firmwareStart;
  if (!err) err = _transfer_firmware(d, module, bird, routerSerial != 0, m_ueiBytesLoad, &firmwareEnd);
  const uint64_t end = aTime_GetMSTicks();
  if (err) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }
  if (birdFile.empty()) birdFile = _bird_name(build);
  UpdaterStoreItem record = store->AddDevice(serial);
  record.settings.Add("LATEST_TRANSFER", birdFile);
  const time_t now = time(nullptr);
  char when[64] = "";
  if (ctime_r(&now, when)) when[strcspn(when, "\n")] = '\0';
  record.settings.Add("LAST_TRANSFER_DATE", when);
  const aErr saved = record.settings.Save(record.SettingsPath().c_str());
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  d.message(UpdaterDisplayInterface::INFO, "Update time: %.4f sec", (end - start) / 1000.0);
  // Over the firmware blocks only (not the loader, the search or the
  // reboot); a transfer quicker than the clock's millisecond counts as one.
  const uint32_t bytes = _firmware_bytes(bird);
  const uint64_t elapsedMs = firmwareEnd > firmwareStart ? firmwareEnd - firmwareStart : 1;
  const double seconds = elapsedMs / 1000.0;
  d.message(UpdaterDisplayInterface::INFO, "Throughput: %.0f bytes/sec (%u bytes of firmware in %.3f sec)",
            bytes / seconds, bytes, seconds);
  if (saved != aErrNone) {
    // The module holds the new firmware; only the record of it is missing.
    d.message(UpdaterDisplayInterface::ERROR,
              "The firmware was written, but the device's settings were not saved");
    d.message(UpdaterDisplayInterface::ERROR, "%s", record.settings.SaveError().c_str());
    return false;
  }
  return true;
}
