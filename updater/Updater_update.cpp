// Firmware update over a module's normal link: choose the build, load and
// personalise the BIRD file, connect (directly or through a routing module),
// check the file against the module, transfer loader and firmware, record
// the transfer in the device's settings.
#include <string.h>
#include <time.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/autoGen_SystemClass_CPP.h"
#include "common/aDefs.h"
#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "updater/BirdFile.h"
#include "updater/BirdFileReason.h"
#include "updater/Sha256.h"
#include "updater/store/UpdateJournal.h"
#include "updater/UpdatePhase.h"
#include "updater/server/UpdateServerRequest.h"
#include "updater/UpdateStop.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/store/UpdaterStore.h"
#include "updater/Updater_internal.h"
#include "updater/Updater_resume.h"

using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::Reenumeration;
using Corvanta::Tessaline::SystemClass;

namespace {

std::string _bird_name(uint32_t build) { return std::to_string(build) + ".bird"; }

// How long a restarted module is given to answer the version query, and
// the pause between tries (a USB search or a TCP connect each).
constexpr uint32_t kReadBackMs = 6000;
constexpr uint32_t kReadBackPollMs = 200;

uint32_t _firmware_bytes(const BirdFile& bird) {
  uint32_t total = 0;
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    if (block.length > 4) total += block.length - 4;
  return total;
}

// Why the file cannot be written into a module, or "" when it can: a file
// without firmware, or with a block too short to hold its load address,
// would report success having written nothing or send a malformed request.
std::string _unwritable(const BirdFile& bird) {
  if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) return "it holds no firmware block";
  unsigned number = 0;
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_LOADER)) {
    ++number;
    if (block.length < 4)
      return "loader block " + std::to_string(number) + " holds " + std::to_string(block.length) +
             " bytes, fewer than its 4 address bytes";
  }
  number = 0;
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    ++number;
    if (block.length <= 4)
      return "firmware block " + std::to_string(number) + " holds " + std::to_string(block.length) +
             " bytes, no image after its 4 address bytes";
  }
  return "";
}

std::string _version_text(const DeviceInfo& info) {
  return std::to_string(info.major) + "." + std::to_string(info.minor) + "." + std::to_string(info.patch);
}

// Reads the stored file of the build into *bird; false when the store does
// not hold a readable one (*why then says why). The store reports an
// unreadable file by an exception; it ends here.
bool _read_stored(const UpdaterStoreItem& device, uint32_t build, BirdFile* bird, std::string* why) {
  try {
    *bird = device.ReadBirdFile(_bird_name(build).c_str());
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

std::string _image_sha256(const BirdFile& bird) {
  std::vector<uint8_t> image;
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    image.insert(image.end(), block.data, block.data + block.length);
  return Sha256_Hex(image.data(), image.size());
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module,
                        uint32_t serial, bool inLoader, std::string* reason) {
  std::string unused;
  if (!reason) reason = &unused;
  char text[200];
  if (bird.blockCount == 0) {
    *reason = "The file " + bird.path + " holds no blocks.";
    return false;
  }
  if (!bird.hasSerialBlock && !bird.ValidateSerialNumber(serial)) {
    snprintf(text, sizeof text, "The file is for module %08X, not for module %08X.", bird.GetSerialNumber(),
             serial);
    *reason = text;
    return false;
  }
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t moduleSerial = 0;
  const aErr serialErr = system.getSerialNumber(&moduleSerial);
  const bool serialOk = serialErr == aErrNone &&
                        (moduleSerial == serial || (inLoader && moduleSerial == kLoaderSerial));
  if (!serialOk) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", serialErr);
    if (serialErr)
      snprintf(text, sizeof text, "The module did not tell its serial number: %s (%s).",
               aError_GetErrorDescription(serialErr), aError_GetErrorText(serialErr));
    else
      snprintf(text, sizeof text, "The file is for module %08X; the connected module is %08X.", serial,
               moduleSerial);
    *reason = text;
    return false;
  }
  uint8_t model = 0;
  const aErr modelErr = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (modelErr != aErrNone || !bird.ValidateModel(name)) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "Connected device model and Bird file model do not match [%s] (%d)", name,
                    modelErr);
    if (modelErr)
      snprintf(text, sizeof text, "The module did not tell its model: %s (%s).",
               aError_GetErrorDescription(modelErr), aError_GetErrorText(modelErr));
    else
      snprintf(text, sizeof text, "The file is for a %s; the connected module is a %s (model %u).",
               bird.GetModel().empty() ? "module of no named model" : bird.GetModel().c_str(), name,
               static_cast<unsigned>(model));
    *reason = text;
    return false;
  }
  return true;
}

bool Updater::chooseBuild(uint32_t serial, UpdaterStoreItem& device, uint32_t* build, BirdFile* loaded) {
  UpdaterDisplayInterface& d = m_display;
  if (*build == 0) {
    std::string latest;
    std::string version;
    UpdateServerRequest::QueryBuild(serial, latest, version, m_url.c_str());
    *build = _build_from_text(latest);
    // The server's latest counts only when the store holds it; the file read
    // here is the one written.
    std::string why;
    if (*build != 0 && !(device.IsValid() && _read_stored(device, *build, loaded, &why))) {
      if (!why.empty()) Log::log(DEBUG_Updater, "Build %u is not usable from the store: %s\n", *build, why.c_str());
      *build = 0;
      d.message(UpdaterDisplayInterface::INFO,
                "New firmware is available.  Updater will proceed if valid firmware is found locally.");
    }
  }
  if (*build == 0) {
    *build = static_cast<uint32_t>(device.settings.GetInt("LATEST_DOWNLOAD", 0));
    if (*build != 0) d.message(UpdaterDisplayInterface::INFO, "Updating with the Latest Download");
  }
  if (*build == 0) {
    *build = static_cast<uint32_t>(device.settings.GetInt("LATEST_TRANSFER", 0));
    if (*build != 0) d.message(UpdaterDisplayInterface::INFO, "Updating with the Latest Transfer");
  }
  if (*build == 0) {
    d.message(UpdaterDisplayInterface::ERROR, "Could not find valid build for this device.");
    return false;
  }
  return true;
}

bool Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serial, uint32_t build,
                        bool allowDownload, BirdFile* bird, std::string* why, BirdFile* loaded) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(m_display, m_storeDirectory.c_str(), "load_bird");
  if (!store) {
    // _createUpdaterStore has told why; the caller gets an empty file.
    *bird = BirdFile();
    return true;
  }
  // The store and the BIRD file reader report what they cannot do by
  // exceptions; each ends here as the reason.
  try {
    if (!birdFile.empty()) {
      m_display.message(UpdaterDisplayInterface::INFO, "%s from Birdfile: %s", verb, birdFile.c_str());
      *bird = BirdFile(birdFile.c_str());
      return true;
    }
    UpdaterStoreItem device = store->AddDevice(serial);
    m_display.message(UpdaterDisplayInterface::INFO, "%s firmware with build: %u", verb, build);
    if (loaded) {
      *bird = std::move(*loaded);
      return true;
    }
    std::string unread;
    if (_read_stored(device, build, bird, &unread)) return true;
    Log::log(DEBUG_Updater, "Build %u is not usable from the store: %s\n", build, unread.c_str());
    if (!allowDownload) {
      *why = "Error reading birdfile";
      return false;
    }
    m_display.message(UpdaterDisplayInterface::INFO, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    *bird = device.ReadBirdFile(_bird_name(build).c_str());
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

void Updater::reportFailure(const UpdatePhase& phase, aErr cause) {
  m_lastUpdate.phase = phase.Name();
  m_lastUpdate.message = phase.FailureLine(m_lastUpdate.serial, cause);
  m_display.message(UpdaterDisplayInterface::ERROR, "%s", m_lastUpdate.message.c_str());
}

void Updater::tellWhatChanges(Module& module, const BirdFile& bird) {
  DeviceInfo running;
  if (_get_version(module, running) != aErrNone) return;
  const uint32_t build = _get_build_number(module);
  m_lastUpdate.versionBefore = _version_text(running);
  const std::string fileVersion = bird.GetVersion();
  const uint32_t fileBuild = bird.GetBuild();
  m_display.message(UpdaterDisplayInterface::INFO, "Module %08X runs firmware %s (build %u); writing %s (build %u)",
                    m_lastUpdate.serial, m_lastUpdate.versionBefore.c_str(), build,
                    fileVersion.empty() ? "an image without version" : fileVersion.c_str(), fileBuild);
  if (build != 0 && fileBuild != 0 && fileBuild <= build)
    m_display.message(UpdaterDisplayInterface::INFO, "Warning: build %u is %s the build the module runs (%u)",
                      fileBuild, fileBuild == build ? "already" : "older than", build);
}

void Updater::readBackVersion(Module& module, uint32_t serial, const std::string& transport) {
  Reenumeration plan;
  plan.serial = serial;
  // On USB the restarted module is a new device, which a USB context made
  // before the restart may not show; the wait refreshes the context.
  plan.ways = transport == "TCPIP" ? Reenumeration::kReconnect : Reenumeration::kSerial;
  plan.timeLimitMs = kReadBackMs;
  plan.firstPauseMs = kReadBackPollMs;
  plan.stopRequested = UpdateStop_Requested;
  DeviceInfo now;
  plan.accept = [&now](Module& back) { return _get_version(back, now) == aErrNone; };
  if (module.awaitReturn(plan) == aErrNone) {
    m_lastUpdate.versionAfter = _version_text(now);
    m_display.message(UpdaterDisplayInterface::INFO, "Module %08X now runs firmware %s (build %u)", serial,
                      m_lastUpdate.versionAfter.c_str(), _get_build_number(module));
    return;
  }
  m_display.message(UpdaterDisplayInterface::INFO,
                    "The new firmware version of module %08X could not be read back: it did not answer "
                    "within %u s of its restart; updater -D shows it once it is back",
                    serial, kReadBackMs / 1000);
}

// Connects the module to update: through the routing module, or directly
// by its serial number over USB, then TCP/IP, and failing that the module
// waiting in its loader where the store's record of an interrupted update
// of it says. Prints the failure messages; *inLoader tells that the
// module answers under the loader's default serial number.
aErr Updater::connectForUpdate(Module& module, uint32_t serial, uint32_t routerSerial, bool override,
                               const std::string& deviceFolder, bool* inLoader) {
  UpdaterDisplayInterface& d = m_display;
  *inLoader = false;
  aErr err = _disableEther(module, d);
  if (err) return err;
  if (routerSerial != 0) {
    if (module.getModuleAddress() == 0) {
      const std::vector<DeviceInfo> network = Discover_TLNetwork_Devices(routerSerial, 0);
      if (network.empty()) {
        d.message(UpdaterDisplayInterface::ERROR, "Unable to find modules on Network");
        return aErrNotFound;
      }
      uint16_t address = 0;
      for (const DeviceInfo& info : network)
        if (info.spec.serial_num == serial) address = info.networkAddress;
      if (address == 0) {
        d.message(UpdaterDisplayInterface::ERROR,
                  "Module address required for indirect firmware update, could not find serial number [0x%08X] on network",
                  serial);
        return aErrNotFound;
      }
      module.setModuleAddress(static_cast<uint8_t>(address));
    }
    auto router = std::make_unique<Module>(static_cast<uint8_t>(0), static_cast<uint8_t>(0));
    err = _disableEther(*router, d);
    if (err) return err;
    aErr routerErr = router->connect(USB, routerSerial);
    if (routerErr == aErrNotFound) routerErr = router->connect(TCPIP, routerSerial);
    if (routerErr) {
      d.message(UpdaterDisplayInterface::ERROR, "Failed to connect to link module [%08X]", routerSerial);
      return routerErr;
    }
    err = module.connectThroughLinkModule(router.get());
    if (err) d.message(UpdaterDisplayInterface::ERROR, "Failed to connect to module [%08X]", serial);
    return err;
  }
  err = module.connect(USB, serial);
  // One search over TCP/IP looks for the module and for the loaders waiting
  // under the default serial number, which are needed when it is not there.
  TcpipFindings tcpip;
  if (err == aErrNotFound) {
    tcpip = _search_tcpip(serial);
    if (tcpip.ownFound) err = module.connectFromSpec(tcpip.own);
  }
  if (err != aErrNotFound) {
    if (err) {
      d.message(UpdaterDisplayInterface::ERROR, "Failed to connect to module [%08X]", serial);
      d.message(UpdaterDisplayInterface::ERROR,
                "The module was found but its link could not be opened: %s (%s). Is another program "
                "using it?",
                aError_GetErrorDescription(err), aError_GetErrorText(err));
    }
    return err;
  }
  UpdateJournal journal;
  const bool interrupted = !deviceFolder.empty() && journal.Load(deviceFolder);
  std::vector<WaitingLoader> loaders = _find_waiting_loaders(false);
  loaders.insert(loaders.end(), tcpip.loaders.begin(), tcpip.loaders.end());
  // A run cut off while the module restarted (into its loader or out of it)
  // leaves it gone for a moment: wait for it where it was.
  if (interrupted && (journal.transport == "USB" || journal.transport == "TCPIP") &&
      !_loader_at(loaders, journal)) {
    d.message(UpdaterDisplayInterface::INFO,
              "Module %08X is not back yet from its interrupted update (%s %s); waiting up to %u s "
              "for it there",
              serial, journal.transport.c_str(), journal.place.c_str(), kInterruptedReturnMs / 1000);
    err = _await_interrupted_module(module, serial, journal);
    if (err == aErrCancel) return err;
    if (err == aErrNone) {
      linkSpec spec{};
      module.getLinkSpecifier(&spec);
      if (spec.serial_num != kLoaderSerial || serial == kLoaderSerial) return aErrNone;
      d.message(UpdaterDisplayInterface::INFO,
                "Module %08X waits in its loader as %08X at %s %s; finishing its interrupted update",
                serial, kLoaderSerial, journal.transport.c_str(), journal.place.c_str());
      *inLoader = true;
      return aErrNone;
    }
    loaders = _find_waiting_loaders(true);
  }
  if (loaders.empty()) {
    d.message(UpdaterDisplayInterface::ERROR, "Failed to connect to module [%08X]", serial);
    if (!interrupted)
      d.message(UpdaterDisplayInterface::ERROR,
                "No module answers as %08X on USB or over TCP/IP. updater -D lists the modules this "
                "host reaches (updater -D -t TCPIP those on the network).",
                serial);
    for (const std::string& line : Unopened_USB_Devices())
      d.message(UpdaterDisplayInterface::ERROR, "%s", line.c_str());
    if (interrupted)
      d.message(UpdaterDisplayInterface::ERROR,
                "Its update was interrupted (%s %s); no module waits in its loader there or anywhere "
                "this host looked (USB, TCP/IP). Check its cable and power, and list what this host "
                "reaches with updater -D.",
                journal.transport.c_str(), journal.place.c_str());
    return err;
  }
  std::string reason;
  std::string next;
  const WaitingLoader* chosen =
      _choose_waiting_loader(loaders, serial, interrupted ? &journal : nullptr, override, &reason, &next);
  if (!chosen) {
    d.message(UpdaterDisplayInterface::ERROR, "Failed to connect to module [%08X]", serial);
    d.message(UpdaterDisplayInterface::ERROR, "%s", reason.c_str());
    d.message(UpdaterDisplayInterface::ERROR, "%s", next.c_str());
    return aErrNotFound;
  }
  err = module.connectFromSpec(chosen->spec);
  if (err) {
    d.message(UpdaterDisplayInterface::ERROR, "Failed to connect to module [%08X]", serial);
    return err;
  }
  d.message(UpdaterDisplayInterface::INFO,
            "Module %08X waits in its loader as %08X at %s %s; %s", serial, kLoaderSerial,
            chosen->transport.c_str(), chosen->place.c_str(),
            interrupted ? "finishing its interrupted update" : "writing it as -OVERRIDE asks");
  *inLoader = true;
  return aErrNone;
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFileArg,
                              uint8_t moduleAddress, uint32_t routerSerial, bool override) {
  UpdaterDisplayInterface& d = m_display;
  m_lastUpdate = UpdateReport();
  m_lastUpdate.serial = serial;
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

  BirdFile latest;
  if (birdFile.empty() && !chooseBuild(serial, device, &build, &latest)) return false;

  BirdFile bird;
  std::string why;
  if (!load_bird("Updating", birdFile, serial, build, false, &bird, &why, latest.blockCount ? &latest : nullptr)) {
    Log::log(DEBUG_Updater, "load_bird: %s\n", why.c_str());
    d.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file");
    for (const std::string& line : BirdFile_UpdateReason(birdFile, m_storeDirectory, serial, build))
      d.message(UpdaterDisplayInterface::ERROR, "%s", line.c_str());
    return false;
  }
  m_lastUpdate.build = birdFile.empty() ? build : bird.GetBuild();

  // Nothing reaches the module from a file that cannot be written whole.
  // (A file without any block is refused by the validation below, as it
  // always was, unless -OVERRIDE skips that.)
  const std::string unwritable = bird.blockCount == 0 && !override ? std::string() : _unwritable(bird);
  if (!unwritable.empty()) {
    d.message(UpdaterDisplayInterface::ERROR, "The BIRD file %s cannot be written into a module: %s",
              bird.path.c_str(), unwritable.c_str());
    return false;
  }

  if (bird.hasSerialBlock) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!bird.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      d.message(UpdaterDisplayInterface::ERROR,
                "The serial number cannot be written into this generic image: its serial-number "
                "offset 0x%08X lies in no firmware block of %s",
                bird.serialNumberOffset, bird.path.c_str());
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  // Ctrl-C and SIGTERM from here on end the update at a packet boundary.
  UpdateStopScope stopScope;
  Module module(moduleAddress, static_cast<uint8_t>(0));
  bool inLoader = false;
  const std::string folder = device.IsValid() ? device.FullPath() : std::string();
  if (connectForUpdate(module, serial, routerSerial, override, folder, &inLoader) != aErrNone) return false;

  std::string reason;
  if (!override && !_validate_birdfile(d, bird, module, serial, inLoader, &reason)) {
    d.message(UpdaterDisplayInterface::ERROR, "Birdfile failed validation");
    d.message(UpdaterDisplayInterface::ERROR, "%s", reason.c_str());
    return false;
  }
  if (!inLoader) tellWhatChanges(module, bird);
  if (UpdateStop_Requested()) {
    reportFailure(UpdatePhase(), aErrCancel);
    return false;
  }

  // The record of this update goes into the store before the module is
  // asked to change, so that a run cut short here can be finished later.
  std::string transport;
  const std::string place = _place_of(module, &transport);
  UpdateJournal journal;
  char name[16];
  snprintf(name, sizeof name, "%08X", serial);
  journal.serial = name;
  if (birdFile.empty()) journal.build = std::to_string(build);
  journal.file = birdFile.empty() ? _bird_name(build) : birdFile;
  journal.imageSha256 = _image_sha256(bird);
  journal.transport = routerSerial != 0 ? "ROUTED" : transport;
  journal.place = place;
  journal.started = KeyValueStore::TimeStamp();
  UpdaterStoreItem record;
  std::string journalError;
  try {
    record = store->AddDevice(serial);
  } catch (const std::exception& e) {
    journalError = e.what();
  }
  if (journalError.empty() && journal.Save(record.FullPath(), &journalError) == aErrNone) {
    Log::log(DEBUG_Updater, "Update of %s at %s %s recorded in %s\n", name, transport.c_str(),
             place.c_str(), record.FullPath().c_str());
  } else {
    d.message(UpdaterDisplayInterface::ERROR,
              "The update of module %s was not started: it could not be recorded in the store (%s)",
              name, journalError.c_str());
    return false;
  }

  UpdatePhase phase;
  aErr err = _transfer_loader(d, module, bird, &phase, place.c_str());
  if (!err && !module.isConnected()) {
    // The module re-enumerated when its loader started: find it again.
    phase.kind = UpdatePhase::REATTACH;
    err = _reattach(module, serial, transport, place);
  }
  const uint64_t firmwareStart = aTime_GetMSTicks();
  uint64_t firmwareEnd = firmwareStart;
  if (!err)
    err = _transfer_firmware(d, module, bird, routerSerial != 0, m_ueiBytesLoad, &firmwareEnd, &phase);
  const uint64_t end = aTime_GetMSTicks();
  if (!err && UpdateStop_Requested() && phase.kind != UpdatePhase::REBOOT) err = aErrCancel;
  if (err) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    d.display_progress(false);
    // Before the loader start the module still runs its firmware under its
    // own serial number: there is nothing to resume, and a record left
    // behind could only point at whatever waits at that place later.
    if (phase.kind == UpdatePhase::LOADER_TRANSFER && !inLoader) UpdateJournal::Clear(record.FullPath());
    reportFailure(phase, err);
    return false;
  }
  if (birdFile.empty()) birdFile = _bird_name(build);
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
  m_lastUpdate.bytes = bytes;
  m_lastUpdate.bytesPerSecond = bytes / seconds;
  // The record of the update stays until the module has restarted into its
  // new firmware (or the wait for it ended): a run killed during the restart
  // leaves the module gone for a moment, and the next run must wait for it.
  if (routerSerial == 0) readBackVersion(module, serial, transport);
  UpdateJournal::Clear(record.FullPath());
  if (saved != aErrNone) {
    // The module holds the new firmware; only the record of it is missing.
    d.message(UpdaterDisplayInterface::ERROR,
              "The firmware was written, but the device's settings were not saved");
    d.message(UpdaterDisplayInterface::ERROR, "%s", record.settings.SaveError().c_str());
    return false;
  }
  return true;
}
