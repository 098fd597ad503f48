// The update engine: the one object through which the command handlers
// drive discovery, build retrieval, firmware update and recovery. It owns
// no resources beyond its three settings; each operation opens the store
// anew and reports its failures through the display before returning.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/aLinkSpec.h"
#include "recovery/Fingerprint.h"
#include "updater/BirdFile.h"
#include "updater/DeviceInfo.h"

namespace Corvanta {
namespace Tessaline {
class Module;
}
}  // namespace Corvanta

class UpdaterDisplayInterface;
class UpdaterStore;
class KeyValueStore;

// Build number text -> version text, ordered by the byte order of the keys.
typedef std::map<std::string, std::string> BuildList;

// What the store holds about one device (see Get_StoredDevice).
struct StoredDeviceInfo {
  std::string name;                                 // "%08X"
  std::string path;                                 // the device's folder
  std::map<std::string, std::string> settings;      // every key of .settings
  std::string settingsError;                        // why .settings could not be read, if so
  BuildList builds;                                 // stored builds and versions
  // The record of an update of the device that has not finished (file,
  // image digest, transport, place, start time); empty when there is none.
  std::map<std::string, std::string> update;
};

// What the last Update_Firmware did, for reports and scripts: the module
// and build, the firmware bytes written and their rate, the firmware
// versions before and after ("" when not known) and, for a failure, the
// phase it stopped in and the line that said so.
struct UpdateReport {
  uint32_t serial = 0;
  uint32_t build = 0;
  uint32_t bytes = 0;
  double bytesPerSecond = 0;
  std::string versionBefore;
  std::string versionAfter;
  std::string phase;
  std::string message;
};

class Updater {
 public:
  Updater(const char* url, const char* storeDirectory, UpdaterDisplayInterface& display);

  void Set_UEIBytes_Load(bool enabled) { m_ueiBytesLoad = enabled; }

  const std::string& Url() const { return m_url; }
  const std::string& StoreDirectory() const { return m_storeDirectory; }
  UpdaterDisplayInterface& Display() { return m_display; }
  uint8_t ChipKind() const { return m_chipKind; }
  bool UEIBytesLoad() const { return m_ueiBytesLoad; }

  // Build retrieval (Updater_builds.cpp).

  // Fetches one build into the store: the build text is decimal, or empty
  // or "0" for the latest. Returns the build number stored, 0 on failure
  // (the reason has been printed). `override` skips checking the number
  // against the server's list; `noCal` is passed on to the server.
  uint32_t Download_Firmware(uint32_t serial, std::string build, bool override, bool noCal);
  // The server's builds for the device; empty on failure (reported).
  BuildList Get_BuildList(uint32_t serial);
  // As above; false when a request failed (the server could not be reached,
  // answered with an error status or not "ok"), true for an accepted
  // answer, even one that lists no builds.
  bool Get_BuildList(uint32_t serial, BuildList& builds);
  // The builds stored for the device, with the version text of each file.
  BuildList Get_BuildListLocal(uint32_t serial);
  // The device's software-feature token; empty on failure (reported).
  std::string Get_JWT(uint32_t serial);
  // As above; false when a request failed or the answer held no token.
  bool Get_JWT(uint32_t serial, std::string& token);

  // Discovery (Updater_discovery.cpp).

  // The modules on USB (1) or TCP/IP (2), or on both (0: USB first), each
  // connected to and asked for its version, build and name. A module that
  // cannot be queried stays in the list with its error set.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  // The modules on USB that are on the bus but cannot be opened (no access
  // to their device node, held elsewhere): one line each, with the place and
  // the reason, then what to do when access was denied; empty when every
  // module opens.
  std::vector<std::string> Unopened_USB_Devices();
  // The modules on the I2C network of the routing module with that serial
  // number (found over `type`, or 0: USB, then TCP/IP). Empty when the
  // router is not found or cannot be reached.
  std::vector<DeviceInfo> Discover_TLNetwork_Devices(uint32_t routerSerial, linkType type);

  // Firmware update (Updater_update.cpp).

  // Writes a build (0: choose one) or the BIRD file at birdFile into the
  // module, directly or through the routing module routerSerial. True when
  // the firmware was written and the module rebooted.
  bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile,
                       uint8_t moduleAddress, uint32_t routerSerial, bool override);
  // The BIRD file to use, into *bird: birdFile when given, else the stored
  // build (fetched first when allowDownload). False when the file cannot be
  // had; *why then says why.
  // `loaded`, when given, is the stored build already read: it is used
  // instead of reading the file again.
  bool load_bird(const char* verb, const std::string& birdFile, uint32_t serial, uint32_t build,
                 bool allowDownload, BirdFile* bird, std::string* why, BirdFile* loaded = nullptr);
  // What the last Update_Firmware call did (see UpdateReport).
  const UpdateReport& LastUpdate() const { return m_lastUpdate; }

  // Stored device information (Updater_info.cpp).

  // Fills `info` for the device; false when the store does not hold it.
  bool Get_StoredDevice(uint32_t serial, StoredDeviceInfo& info);
  // Every device folder of the store, by name, with its settings (builds
  // are not read). Empty when the store cannot be opened (reported).
  std::vector<StoredDeviceInfo> Get_StoredDevices();

  // Recovery through the chip's boot loader (Updater_recovery.cpp, one
  // family each in Updater_recovery_lpc.cpp and Updater_recovery_imx.cpp).

  // Reads the fingerprint over port (a serial device, or "USB" for the i.MX
  // HID boot loader), probing the chip families in turn (LPC, then i.MX);
  // ChipKind() then names the family whose boot loader answered (2 LPC,
  // 1 i.MX). serial 0 means the default serial number.
  bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                       const std::string& birdFile, uint32_t baud, bool resetAfter);
  // Rewrites the firmware of a module whose firmware no longer runs: probes
  // as above, then the family that found the chip writes the build (or the
  // BIRD file, loaded once) into it.
  bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                        const std::string& birdFile, bool override);
  // After Get_Fingerprint or Recover_Firmware failed: one line naming the
  // phase the rescue stopped in, the cause, and the next step; empty when
  // the last of them succeeded.
  const std::string& RecoveryStop() const { return m_recoveryStop; }

 private:
  std::string m_url;
  std::string m_storeDirectory;
  UpdaterDisplayInterface& m_display;
  uint8_t m_chipKind = 0;  // the family of the last probe (see ChipKind)
  bool m_ueiBytesLoad = false;
  UpdateReport m_lastUpdate;
  std::string m_recoveryStop;

  // Update_Firmware's steps (Updater_update.cpp).
  aErr connectForUpdate(Corvanta::Tessaline::Module& module, uint32_t serial, uint32_t routerSerial,
                        bool override, const std::string& deviceFolder, bool* inLoader);
  void reportFailure(const struct UpdatePhase& phase, aErr cause);
  // Without a file given: the build asked for, else the server's latest when
  // the store holds it (read into *loaded), else the last one fetched or
  // written. False (reported) when there is none.
  bool chooseBuild(uint32_t serial, class UpdaterStoreItem& device, uint32_t* build, BirdFile* loaded);
  // Prints what the module runs and what the file holds (with a warning when
  // the file is not newer); notes the running version in m_lastUpdate.
  void tellWhatChanges(Corvanta::Tessaline::Module& module, const BirdFile& bird);
  // Reads the firmware version back once the module has restarted (bounded
  // wait) and prints it; notes it in m_lastUpdate.
  void readBackVersion(Corvanta::Tessaline::Module& module, uint32_t serial, const std::string& transport);
};

// Opens the store at storeDirectory; on failure prints
// "Failed to Create UpdaterStore in: <caller> - Exception: <text>" and
// returns an empty pointer.
// True when the BIRD file fits the connected module: blocks present, the
// module's serial number (also 0xDEADDEAD when inLoader: a module waiting in
// its loader) and model. When it does not, *reason (when given) says what
// the file and the module each are.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird,
                        Corvanta::Tessaline::Module& module, uint32_t serial, bool inLoader,
                        std::string* reason = nullptr);

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const char* storeDirectory, const char* caller);
