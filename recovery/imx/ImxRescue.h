// The boot-ROM half of an i.MX rescue: the RAM loader goes in through the
// Serial Download Protocol (USB HID or a serial line) and is started. What
// follows the jump (the RAM loader as a module on USB) goes through the
// device API and the update engine, not through here.
#pragma once

#include <stdint.h>

#include <string>

#include "common/aError.h"
#include "recovery/RecoveryImage.h"

// The HID boot-loader device of the i.MX ROM.
constexpr uint16_t kImxHidVendor = 0x1FC9;
constexpr uint16_t kImxHidProduct = 0x0130;
// Entry point of the RAM loader when the file names none.
constexpr uint32_t kImxDefaultLoaderStart = 0x20000400;

// What the user can do after an i.MX rescue stopped: before the jump the
// boot ROM still waits; after it the RAM loader runs until power is cut.
extern const char* const kImxNextRom;
extern const char* const kImxNextLoaderRunning;

// The entry address: the first start block of at least 4 bytes (its first
// word, big-endian), else kImxDefaultLoaderStart.
uint32_t ImxRescue_LoaderStart(const RecoveryBlocks& startBlocks);

// Writes every loader block through SDP over port ("USB": the HID ROM;
// anything else: a serial device) and jumps to start. Each block's data
// begins with its 4-byte big-endian load address. aErrNotReady when the
// carrier cannot be opened, aErrConnection when a block was refused; `why`,
// when given, then says what happened.
aErr ImxRescue_SendLoader(const RecoveryBlocks& loaderBlocks, uint32_t start, const std::string& port,
                          std::string* why = nullptr);

// True when `why` (from ImxRescue_SendLoader) says that the boot ROM never
// answered or its carrier could not be opened: it may not be there at all.
bool ImxRescue_RomMayBeAbsent(const std::string& why, const std::string& port);
