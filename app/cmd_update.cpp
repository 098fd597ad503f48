// The -U handler (firmware update, or recovery with -t RECOVER) and the -N
// handler (chip fingerprint).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/CLI_Display.h"
#include "app/CommandStatus.h"
#include "app/JSON_Display.h"
#include "app/Commands.h"
#include "app/Parameters.h"
#include "updater/Updater.h"
#include "updater/Updater_internal.h"

namespace {

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  display.message(UpdaterDisplayInterface::INFO, "[ %08X %08X %08X %08X ]", fingerprint.word[0], fingerprint.word[1],
                  fingerprint.word[2], fingerprint.word[3]);
}

// The build number text read as decimal; text that is not a number gives 0
// (latest).
uint32_t _build_number(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

// After a boot-loader command failed, says why when the serial port itself
// could not be used, so that a mistyped name or a missing group membership is
// not mistaken for a silent chip. The port is only looked at, not opened:
// opening it would toggle the modem lines, which resets some boards.
// True when it said something.
bool _explain_serial_port(UpdaterDisplayInterface& display, const std::string& port) {
  if (port == "USB") return false;  // the i.MX boot loader over USB HID
  if (port.empty()) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "No serial port was named: give the boot loader's port with -s PORT (or -s USB for the i.MX "
                    "boot loader over USB).");
    return true;
  }
  struct stat st;
  if (stat(port.c_str(), &st) != 0) {
    display.message(UpdaterDisplayInterface::ERROR, "Serial port %s cannot be used: %s. Check the name given with -s.",
                    port.c_str(), strerror(errno));
    return true;
  } else if (!S_ISCHR(st.st_mode)) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "%s is not a serial port (not a character device). Check the name given with -s.", port.c_str());
    return true;
  } else if (access(port.c_str(), R_OK | W_OK) != 0) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "Serial port %s cannot be used: %s. Use it as a member of its group (usually dialout).",
                    port.c_str(), strerror(errno));
    return true;
  }
  return false;
}

// After a failed fingerprint or rescue: what made the port unusable, else
// where the rescue stopped, what went wrong and what to do next.
void _explain_recovery_failure(UpdaterDisplayInterface& display, const std::string& port, const Updater& updater) {
  if (_explain_serial_port(display, port)) return;
  if (!updater.RecoveryStop().empty())
    display.message(UpdaterDisplayInterface::ERROR, "%s", updater.RecoveryStop().c_str());
}

// The figures of an update in the result object of --json, from the
// engine's report of the update (null where it is not known). A failure
// names the phase the update stopped in and the line that said so.
void _update_result(JSON_Display& json, const Parameters& params, const Updater& updater, bool ok) {
  const UpdateReport& report = updater.LastUpdate();
  char serial[16];
  snprintf(serial, sizeof serial, "%08X", report.serial != 0 ? report.serial : params.deviceSerial);
  auto text = [](const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); };
  json.SetResultField("serial", serial);
  json.SetResultField("build", report.build != 0 ? Json(report.build) : Json(nullptr));
  json.SetResultField("bytes", report.bytes != 0 ? Json(report.bytes) : Json(nullptr));
  json.SetResultField("bytes_per_s", report.bytesPerSecond > 0 ? Json(report.bytesPerSecond) : Json(nullptr));
  json.SetResultField("version_before", text(report.versionBefore));
  json.SetResultField("version_after", text(report.versionAfter));
  if (!ok && !report.phase.empty()) json.SetError(report.phase, report.message);
}

}  // namespace

int Command_Fingerprint(Parameters& params, CLI_Display& display, Updater& updater) {
  if (params.serialPort.empty()) {
    display.message(UpdaterDisplayInterface::ERROR, "Must specify the serial port used for connecting");
    return COMMAND_END_RUN;
  }
  Fingerprint fingerprint;
  if (!updater.Get_Fingerprint(fingerprint, params.serialPort, 0xDEADDEAD, params.birdFile, params.baudRate, true)) {
    display.message(UpdaterDisplayInterface::ERROR, "Got no response from chip");
    _explain_recovery_failure(display, params.serialPort, updater);
    return COMMAND_FAILED;
  }
  _display_fingerprint(display, fingerprint);
  if (JSON_Display* json = display.json()) {
    Json words = Json::array();
    for (uint32_t word : fingerprint.word) {
      char text[16];
      snprintf(text, sizeof text, "%08X", word);
      words.push_back(text);
    }
    json->Emit(Json{{"type", "fingerprint"}, {"words", words}});
  }
  return COMMAND_OK;
}

int Command_Update(Parameters& params, CLI_Display& display, Updater& updater) {
  updater.Set_UEIBytes_Load(params.useUEIBytes);
  // Recovery talks to the chip's boot loader and may find the serial number
  // itself, so it needs no -d.
  if (params.transport == TRANSPORT_RECOVER) {
    const bool ok = updater.Recover_Firmware(params.serialPort, _build_number(params.buildNumber), params.baudRate,
                                             params.deviceSerial, params.birdFile, params.overrideModelCheck);
    if (!ok) _explain_recovery_failure(display, params.serialPort, updater);
    return ok ? COMMAND_OK : COMMAND_FAILED;
  }
  if (params.deviceSerial == 0) {
    display.message(UpdaterDisplayInterface::ERROR, "Must specify the specific device to be updated");
    return COMMAND_FAILED;
  }
  const uint32_t build = params.buildNumber.empty() ? 0 : _build_from_text(params.buildNumber);
  const bool ok = updater.Update_Firmware(params.deviceSerial, build, params.birdFile,
                                          params.moduleAddress, params.routerSerial,
                                          params.overrideModelCheck);
  if (JSON_Display* json = display.json()) _update_result(*json, params, updater, ok);
  return ok ? COMMAND_OK : COMMAND_FAILED;
}
