// The i.MX half of recovery: the RAM loader goes in through the boot ROM's
// Serial Download Protocol (HID when the port is "USB", else serial), then
// the loader is reached as a module on USB under the default serial number.
#pragma once

#include <stdint.h>

#include <string>

#include "common/aError.h"

class BirdFile;
class Updater;
class UpdaterDisplayInterface;
struct Fingerprint;

// The HID boot-loader device of the i.MX ROM.
constexpr uint16_t kImxHidVendor = 0x1FC9;
constexpr uint16_t kImxHidProduct = 0x0130;
// Entry point of the RAM loader when the file names none.
constexpr uint32_t kImxDefaultLoaderStart = 0x20000400;

// What the user can do after an i.MX rescue stopped: before the jump the
// boot ROM still waits; after it the RAM loader runs until power is cut.
extern const char* const kNextImxRom;
extern const char* const kNextImxLoaderRunning;
// When no boot loader answered at all.
extern const char* const kNextNoBootLoader;

// The line that says where a failed rescue left the module:
// "Rescue stopped at <phase>: <cause>. <next>".
std::string _recovery_stop(const char* phase, const std::string& cause, const char* next);

// Writes every loader block of bird through SDP and jumps to the start
// address. aErrNotReady when the carrier cannot be opened, aErrConnection
// when a block was refused; `why`, when given, then says what happened.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port,
                               std::string* why = nullptr);
// The entry address: the first loader-start block of at least 4 bytes
// (big-endian), else kImxDefaultLoaderStart.
uint32_t _recovery_loader_start(BirdFile& bird);

// Both fill `stop` (see _recovery_stop) when they fail.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter,
                          std::string& stop);
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial, bool useUEIBytes,
                           std::string& stop);
