// The rescue of an NXP LPC17xx chip through its serial ISP boot loader:
// reading the fingerprint, and writing a firmware image straight into
// flash. Only the serial port and the image are needed; choosing the image
// (the update server, the store, the BIRD file) is the caller's part.
//
// Both calls return aErr; on failure `stop` holds the one line that says
// where the rescue stopped and what the user can do (see RecoveryStop.h).
#pragma once

#include <stdint.h>

#include <string>

#include "common/aError.h"
#include "recovery/Fingerprint.h"
#include "recovery/RecoveryImage.h"

// What the user can do after an LPC rescue stopped with the firmware
// unchanged.
extern const char* const kLpcNextUnchanged;

// Opens port at baud, synchronises and reads the four identification words.
// `answered` says whether an LPC boot loader synchronised: when it did not,
// the port's or the handshake's error is returned and `stop` stays empty
// (another chip family may be on the port); when it did, a failed
// identification fills `stop`.
aErr LpcRescue_ReadFingerprint(const char* port, uint32_t baud, Fingerprint& fingerprint, bool& answered,
                               std::string& stop);

// Erases the flash and writes the firmware blocks into it, then starts the
// new firmware. The boot loader must have been synchronised at baud (by
// LpcRescue_ReadFingerprint): it keeps the rate of its first sync.
// Each block's data begins with its 4-byte load address, as the BIRD file
// holds it; a block of 8 bytes (an image of 4) closes the list. `source`
// names the file in the log.
aErr LpcRescue_WriteFirmware(const char* port, uint32_t baud, const RecoveryBlocks& blocks, const char* source,
                             RecoveryProgress& progress, std::string& stop);
