// The i.MX family as the engine drives it: the RAM loader (chosen from the
// BIRD file given, the store or the update server) goes in through the boot
// ROM's Serial Download Protocol (recovery/imx; HID when the port is "USB",
// else serial), then the loader is reached as a module on USB under the
// default serial number. The family itself is made by RecoveryFamily_Imx
// (RecoveryFamily.h); these are its steps on a loaded file.
#pragma once

#include <stdint.h>

#include <string>

#include "common/aError.h"

class BirdFile;
class UpdaterDisplayInterface;

// Writes every loader block of bird through SDP and jumps to the start
// address. aErrNotReady when the carrier cannot be opened, aErrConnection
// when a block was refused; `why`, when given, then says what happened.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port,
                               std::string* why = nullptr);
// The entry address: the first loader-start block of at least 4 bytes
// (big-endian), else kImxDefaultLoaderStart.
uint32_t _recovery_loader_start(BirdFile& bird);
// Finds the running RAM loader on USB (as DEADDEAD or serial) and hands it
// the firmware of bird with the normal upgrade exchange. Fills `stop` (see
// recovery/RecoveryStop.h) when it fails.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial, bool useUEIBytes,
                           std::string& stop);
