// The -U handler (firmware update, or recovery with -t RECOVER) and the -N
// handler (chip fingerprint).
#include <stdint.h>

#include <string>

#include "app/CLI_Display.h"
#include "app/CommandStatus.h"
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

}  // namespace

int Command_Fingerprint(Parameters& params, CLI_Display& display, Updater& updater) {
  if (params.serialPort.empty()) {
    display.message(UpdaterDisplayInterface::ERROR, "Must specify the serial port used for connecting");
    return COMMAND_END_RUN;
  }
  Fingerprint fingerprint;
  if (!updater.Get_Fingerprint(fingerprint, params.serialPort, 0xDEADDEAD, params.birdFile, params.baudRate, true)) {
    display.message(UpdaterDisplayInterface::ERROR, "Got no response from chip");
    return COMMAND_FAILED;
  }
  _display_fingerprint(display, fingerprint);
  return COMMAND_OK;
}

int Command_Update(Parameters& params, CLI_Display& display, Updater& updater) {
  updater.Set_UEIBytes_Load(params.useUEIBytes);
  // Recovery talks to the chip's boot loader and may find the serial number
  // itself, so it needs no -d.
  if (params.transport == TRANSPORT_RECOVER) {
    const bool ok = updater.Recover_Firmware(params.serialPort, _build_number(params.buildNumber), params.baudRate,
                                             params.deviceSerial, params.birdFile, params.overrideModelCheck);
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
  return ok ? COMMAND_OK : COMMAND_FAILED;
}
