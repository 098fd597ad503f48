// Handlers of the build commands: -G (fetch a build into the store), -B and
// -L (list the server's and the store's builds), -J (device token) and -I
// (what the store holds about devices), with their printers.
#include <stdio.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <exception>
#include <string>

#include "app/CLI_Display.h"
#include "app/CommandStatus.h"
#include "app/JSON_Display.h"
#include "app/Commands.h"
#include "app/Parameters.h"
#include "app/Usage.h"
#include "updater/BirdFile.h"
#include "updater/ShownText.h"
#include "updater/server/UpdateServerRequest.h"
#include "updater/Updater.h"

namespace {

// Texts from the server or the store are printed through ShownText, so that
// no control character they hold reaches the terminal.
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  // The token is passed as an argument to "%s" and never as the format itself, so any % characters
  // it contains are printed as they are.
  display.message(UpdaterDisplayInterface::INFO, "%s", ShownText(token).c_str());
}

// An empty list prints a single line and no table. Otherwise both columns use "%-15.15s", which
// pads to and truncates at 15 characters, so a longer build or version is cut short on screen. The
// rows are ordered by SortBuildsByVersion, and each row is the build key followed by its version.
void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial) {
  if (builds.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(UpdaterDisplayInterface::INFO, "Build List for device [%08X]:\n", serial);
  display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
    display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", ShownText(entry.first).c_str(),
                    ShownText(entry.second).c_str());
  }
}

// Ends a build command that needs a device serial number.
int _missing_serial(UpdaterDisplayInterface& display, const char* command) {
  // Prints the error, then the brief usage. It returns COMMAND_END_RUN rather than COMMAND_FAILED,
  // which every build command that requires -d shares.
  display.message(UpdaterDisplayInterface::ERROR, "Error must supply a serial number for the %s command",
                  command);
  _display_usage(false, false);
  return COMMAND_END_RUN;
}

std::string _setting(const StoredDeviceInfo& info, const char* key) {
  auto it = info.settings.find(key);
  // A missing key and an empty value both become "-". This keeps each tab-separated column of the
  // store listing filled.
  return it == info.settings.end() || it->second.empty() ? "-" : ShownText(it->second);
}

struct StoredBuild {
  std::string path;
  // Stays 0 when stat fails, so a build file that is missing is reported as 0 bytes rather than as
  // an error.
  uint64_t bytes = 0;
};

// Where the store keeps a build of a device, and its size on disk.
StoredBuild _stored_build(Updater& updater, uint32_t serial, uint32_t build) {
  char device[16];
  // 16 bytes holds the 8 hex digits and the terminator.
  snprintf(device, sizeof device, "%08X", serial);
  StoredBuild stored;
  // The layout is <store>/<8 hex digits>/<build>.bird. For example, serial 0x40F5849A with build
  // 99528558 gives <store>/40F5849A/99528558.bird.
  stored.path = updater.StoreDirectory() + "/" + device + "/" + std::to_string(build) + ".bird";
  struct stat info;
  if (stat(stored.path.c_str(), &info) == 0) stored.bytes = static_cast<uint64_t>(info.st_size);
  return stored;
}

std::string _hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

// A build number key as a JSON number; a key that is not a number stays text.
Json _build_value(const std::string& key) {
  // Only 1 to 10 decimal digits can become a number. "99528558" becomes 99528558, while "", "12a"
  // and "-5" stay text. The length limit keeps strtoull within range; the check that follows
  // catches values such as "4294967296", which has 10 digits but exceeds 32 bits.
  if (key.empty() || key.size() > 10 || key.find_first_not_of("0123456789") != std::string::npos) return key;
  const unsigned long long value = strtoull(key.c_str(), nullptr, 10);
  if (value > UINT32_MAX) return key;
  return static_cast<uint32_t>(value);
}

Json _stored_build_object(Updater& updater, uint32_t serial, const std::string& key, const std::string& version) {
  const Json build = _build_value(key);
  StoredBuild stored;
  // A numeric key goes through _stored_build, which also reads the size. A text key gets the same
  // path layout, but no stat call, so its bytes stays 0.
  if (build.is_number()) {
    stored = _stored_build(updater, serial, build.get<uint32_t>());
  } else {
    stored.path = updater.StoreDirectory() + "/" + _hex(serial) + "/" + key + ".bird";
  }
  return Json{{"type", "stored_build"}, {"serial", _hex(serial)}, {"build", build},
              {"version", version},    {"path", stored.path},      {"bytes", stored.bytes}};
}

Json _device_object(const StoredDeviceInfo& device) {
  Json settings = Json::object();
  // Every setting is copied as a JSON string under its own key.
  for (const auto& entry : device.settings) settings[entry.first] = entry.second;
  Json builds = Json::array();
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(device.builds)) {
    builds.push_back(Json{{"build", _build_value(entry.first)}, {"version", entry.second}});
  }
  // "update" is JSON null when no unfinished update is recorded, and an object holding its entries
  // otherwise.
  Json update = nullptr;
  if (!device.update.empty()) {
    update = Json::object();
    for (const auto& entry : device.update) update[entry.first] = entry.second;
  }
  return Json{{"type", "device"}, {"serial", device.name}, {"settings", settings}, {"builds", builds},
              {"update", update}};
}

}  // namespace

int Command_Get(Parameters& params, CLI_Display& display, Updater& updater) {
  // The check runs before any message or download, so a missing -d contacts nothing.
  if (params.deviceSerial == 0) {
    display.message(UpdaterDisplayInterface::ERROR, "-G must specify a specific device via -d");
    display.message(UpdaterDisplayInterface::ERROR, "--help for usage information");
    return COMMAND_END_RUN;
  }
  display.message(UpdaterDisplayInterface::INFO, "Retrieving firmware for device with serial number %08X",
                  params.deviceSerial);
  if (params.buildNumber.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "No build specified");
    display.message(UpdaterDisplayInterface::INFO, "Using Latest build");
  } else {
    display.message(UpdaterDisplayInterface::INFO, "Retrieving firmware build %s", params.buildNumber.c_str());
  }
  // The result is the build that was stored, or 0 on failure; failure has already been reported by
  // the updater.
  uint32_t build =
      updater.Download_Firmware(params.deviceSerial, params.buildNumber, params.overrideModelCheck, false);
  if (build == 0) return COMMAND_FAILED;
  // Writing the number back into params means that anything reading params.buildNumber after this
  // handler sees the build actually fetched, such as 99528558, instead of the empty text that
  // asked for the latest.
  params.buildNumber = std::to_string(build);
  const StoredBuild stored = _stored_build(updater, params.deviceSerial, build);
  display.message(UpdaterDisplayInterface::INFO, "Stored build %u as %s (%llu bytes)", build, stored.path.c_str(),
                  static_cast<unsigned long long>(stored.bytes));
  // JSON output is produced only when the display has a JSON side; the text lines above are
  // printed either way.
  if (JSON_Display* json = display.json()) {
    std::string version;
    try {
      // Reading the version reopens the stored file. If the BirdFile throws any std::exception,
      // the object is still emitted, with an empty version.
      version = BirdFile(stored.path.c_str()).GetVersion();
    } catch (const std::exception&) {
      // Stored a moment ago and checked before; without it the version is empty.
    }
    json->Emit(_stored_build_object(updater, params.deviceSerial, std::to_string(build), version));
  }
  return COMMAND_OK;
}

int Command_Builds(Parameters& params, CLI_Display& display, Updater& updater) {
  if (params.deviceSerial == 0) return _missing_serial(display, "List Builds");
  // A failed request has been reported; "No builds found" would claim the
  // server answered with an empty list. The run ends with status 1.
  BuildList builds;
  if (!updater.Get_BuildList(params.deviceSerial, builds)) return COMMAND_FAILED;
  _display_builds(display, builds, params.deviceSerial);
  if (JSON_Display* json = display.json()) {
    // "latest" is the server's own answer to the latest-build query.
    std::string latest;
    std::string latestVersion;
    // This extra server request is made only in JSON mode. If it fails, latest is cleared and
    // every entry then reports latest as false.
    if (!UpdateServerRequest::QueryBuild(params.deviceSerial, latest, latestVersion, updater.Url().c_str())) {
      latest.clear();
    }
    for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
      // An entry is marked latest only when its key equals the server's answer exactly, text
      // against text.
      json->Emit(Json{{"type", "build"},
                      {"serial", _hex(params.deviceSerial)},
                      {"build", _build_value(entry.first)},
                      {"version", entry.second},
                      {"latest", !latest.empty() && entry.first == latest}});
    }
  }
  return COMMAND_OK;
}

int Command_Local(Parameters& params, CLI_Display& display, Updater& updater) {
  if (params.deviceSerial == 0) return _missing_serial(display, "List Local Builds");
  // The list is read from the local store, so there is no failure path; an empty store prints "No
  // builds found".
  const BuildList builds = updater.Get_BuildListLocal(params.deviceSerial);
  _display_builds(display, builds, params.deviceSerial);
  if (JSON_Display* json = display.json()) {
    for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
      json->Emit(_stored_build_object(updater, params.deviceSerial, entry.first, entry.second));
    }
  }
  return COMMAND_OK;
}

int Command_JWT(Parameters& params, CLI_Display& display, Updater& updater) {
  if (params.deviceSerial == 0) return _missing_serial(display, "Get JWT");
  std::string token;
  // A failed request has been reported; an empty token line after it would
  // only add a blank line.
  if (!updater.Get_JWT(params.deviceSerial, token)) return COMMAND_FAILED;
  _display_jwt(display, token);
  if (JSON_Display* json = display.json()) {
    // The raw token goes into the JSON; only the terminal line above is passed through ShownText.
    json->Emit(Json{{"type", "token"}, {"serial", _hex(params.deviceSerial)}, {"token", token}});
  }
  return COMMAND_OK;
}

int Command_Info(Parameters& params, CLI_Display& display, Updater& updater) {
  const UpdaterDisplayInterface::Level info = UpdaterDisplayInterface::INFO;
  // A nonzero -d shows one device's full record. Without -d, the handler lists every device in the
  // store.
  if (params.deviceSerial != 0) {
    StoredDeviceInfo device;
    if (!updater.Get_StoredDevice(params.deviceSerial, device)) {
      display.message(UpdaterDisplayInterface::ERROR, "Device [%08X] is not in the store at %s",
                      params.deviceSerial, updater.StoreDirectory().c_str());
      display.message(UpdaterDisplayInterface::ERROR, "Fetch a build for it with -G -d %08X, or check -i",
                      params.deviceSerial);
      return COMMAND_FAILED;
    }
    display.message(info, "Device [%s] in %s", device.name.c_str(), device.path.c_str());
    display.message(info, "Settings:");
    // A settings read error is reported, but whatever settings were read are still printed below
    // it.
    if (!device.settingsError.empty()) {
      display.message(UpdaterDisplayInterface::ERROR, "The device's settings cannot be read: %s",
                      device.settingsError.c_str());
    }
    for (const auto& entry : device.settings) {
      display.message(info, "    %s=%s", ShownText(entry.first).c_str(), ShownText(entry.second).c_str());
    }
    _display_builds(display, device.builds, params.deviceSerial);
    if (!device.update.empty()) {
      // An update that did not finish: the module may wait in its loader.
      display.message(info, "Update under way since %s, not finished:", ShownText(device.update["STARTED"]).c_str());
      // Entries with empty values are skipped, so only recorded steps of the unfinished update are
      // printed.
      for (const auto& entry : device.update)
        if (!entry.second.empty())
          display.message(info, "    %s=%s", ShownText(entry.first).c_str(), ShownText(entry.second).c_str());
      display.message(info, "Run the same update again (updater -U -d %s) to finish it.", device.name.c_str());
    }
    if (JSON_Display* json = display.json()) json->Emit(_device_object(device));
    return COMMAND_OK;
  }
  std::vector<StoredDeviceInfo> devices = updater.Get_StoredDevices();
  if (devices.empty()) {
    display.message(info, "No devices in the store at %s", updater.StoreDirectory().c_str());
    return COMMAND_OK;
  }
  display.message(info, "Devices in the store at %s:\n", updater.StoreDirectory().c_str());
  // Both the header and the rows use the same tab-separated widths: 8, 15, 24, 15 and 24.
  display.message(info, "%-8s\t%-15s\t%-24s\t%-15s\t%-24s", "Device", "Latest download", "Download date",
                  "Latest transfer", "Transfer date");
  for (const StoredDeviceInfo& device : devices) {
    if (!device.settingsError.empty()) {
      display.message(UpdaterDisplayInterface::ERROR, "The settings of device [%s] cannot be read: %s",
                      device.name.c_str(), device.settingsError.c_str());
    }
    display.message(info, "%-8s\t%-15s\t%-24s\t%-15s\t%-24s", device.name.c_str(),
                    _setting(device, "LATEST_DOWNLOAD").c_str(), _setting(device, "LAST_DOWNLOAD_DATE").c_str(),
                    _setting(device, "LATEST_TRANSFER").c_str(), _setting(device, "LAST_TRANSFER_DATE").c_str());
  }
  if (JSON_Display* json = display.json()) {
    for (const StoredDeviceInfo& listed : devices) {
      // The list does not read the builds; each device's own record does.
      StoredDeviceInfo device = listed;
      // The directory name is parsed as hex. A name that does not parse gives 0, which skips the
      // lookup, and the listed record is emitted without builds. The result of Get_StoredDevice is
      // not checked.
      uint32_t serial = static_cast<uint32_t>(strtoul(listed.name.c_str(), nullptr, 16));
      if (serial != 0) updater.Get_StoredDevice(serial, device);
      json->Emit(_device_object(device));
    }
  }
  return COMMAND_OK;
}
