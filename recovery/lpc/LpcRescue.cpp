// The LPC rescue flow over the ISP client: fingerprint, then unlock,
// erase, write in pieces of 4096 bytes through the chip's RAM, and start.
#include "recovery/lpc/LpcRescue.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

#include "platform/unix/Log.h"
#include "recovery/RecoveryStop.h"
#include "recovery/lpc/NXPSerialClass.h"

namespace {

constexpr uint32_t kLpcPiece = 4096;
constexpr uint32_t kLpcLastSector = 29;

// What the user can do after an LPC rescue stopped, by how far it got.
const char* const kNextLpcErased =
    "The chip stays in its boot loader with its flash erased or partly written; run the same command again to "
    "restart the rescue.";
const char* const kNextLpcWritten =
    "The flash holds the new firmware but the chip stays in its boot loader; reset the module to start it, or run "
    "the same command again.";

// Why an ISP command failed: the chip's return code when it sent one,
// else what the line did.
std::string _lpc_cause(const NXPSerialClass& chip, aErr err) {
  char text[160];
  const int code = chip.LastReturnCode();
  if (code > 0) {
    snprintf(text, sizeof text, "the chip answered %d (%s)", code, NXPSerialClass::ErrorTextOfCode(code));
  } else if (err == aErrTimeout) {
    snprintf(text, sizeof text, "the chip asked for the same block again %d times (checksum mismatch)",
             NXPSerialClass::MAX_READ_RETRY);
  } else if (err == aErrIO && code == 0) {
    snprintf(text, sizeof text, "the chip sent an unexpected answer to a checksum");
  } else if (err == aErrParam || err == aErrNotReady) {
    snprintf(text, sizeof text, "the chip sent no return code");
  } else {
    snprintf(text, sizeof text, "the serial line failed (%s)", aError_GetErrorText(err));
  }
  return text;
}

// Stages one piece of at most 4096 bytes at WRITE_ADDRESS and copies it to
// flash at address. The piece is filled with 0xFF (erased flash) up to its
// copy length, so no stale RAM past the image's end reaches the flash.
// `where` names the piece for the stop line.
aErr _write_lpc_piece(NXPSerialClass& chip, const uint8_t* bytes, uint32_t size, uint32_t address,
                      const std::string& where, std::string& stop) {
  const uint32_t copyLength = NXPSerialClass::CopyLength(size);
  std::vector<uint8_t> staged(copyLength, 0xFF);
  std::copy(bytes, bytes + size, staged.begin());
  Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(size), address);
  Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(size),
           NXPSerialClass::WRITE_ADDRESS);
  // The line carries the whole copy length: the piece and its padding.
  if (copyLength != size)
    Log::log(DEBUG_Updater, "\t Padded with 0xFF to %d bytes on the line\n", static_cast<int>(copyLength));
  aErr err = chip.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, staged.data());
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
    stop = Recovery_StopLine(("RAM write for " + where).c_str(), _lpc_cause(chip, err), kNextLpcErased);
    return err;
  }
  const uint32_t s1 = NXPSerialClass::SectorFromAddress(address);
  const uint32_t s2 = NXPSerialClass::SectorFromAddress(address + size - 1);
  Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(s1), static_cast<int>(s2));
  err = chip.Prepare(s1, s2);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Prepare failed\n");
    stop = Recovery_StopLine(("prepare for " + where).c_str(), _lpc_cause(chip, err), kNextLpcErased);
    return err;
  }
  Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
           NXPSerialClass::WRITE_ADDRESS, address);
  err = chip.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copyLength);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
    stop = Recovery_StopLine(("copy to flash for " + where).c_str(), _lpc_cause(chip, err), kNextLpcErased);
    return err;
  }
  return aErrNone;
}

// "block 1 of 2, flash sector 3 of 0-29 (bytes 8192-12287 of 30000)"
std::string _lpc_piece_name(int number, int count, uint32_t address, uint32_t offset, uint32_t piece,
                            uint32_t size) {
  char text[160];
  snprintf(text, sizeof text, "block %d of %d, flash sector %u of 0-%u (bytes %u-%u of %u)", number, count,
           NXPSerialClass::SectorFromAddress(address + offset), kLpcLastSector, offset, offset + piece - 1, size);
  return text;
}

// Unlock, prepare and erase the whole flash.
aErr _erase_lpc_flash(NXPSerialClass& chip, std::string& stop) {
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  aErr err = chip.Unlock();
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    stop = Recovery_StopLine("unlock", _lpc_cause(chip, err), kLpcNextUnchanged);
    return err;
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if ((err = chip.Prepare(0, kLpcLastSector)) != aErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    stop = Recovery_StopLine("prepare before erase", _lpc_cause(chip, err), kLpcNextUnchanged);
    return err;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if ((err = chip.Erase(0, kLpcLastSector)) != aErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    // A refused erase may still have cleared part of the flash.
    stop = Recovery_StopLine("erase", _lpc_cause(chip, err), kNextLpcErased);
    return err;
  }
  return aErrNone;
}

// Writes the blocks up to the closing one, each in pieces, with the lines
// and the bar the user sees.
aErr _write_lpc_blocks(NXPSerialClass& chip, const RecoveryBlocks& blocks, RecoveryProgress& progress,
                       std::string& stop) {
  const int total = static_cast<int>(blocks.size()) - 1;
  // The blocks that will be written, for the stop line (the total shown
  // counts one less than the file holds).
  int toWrite = 0;
  while (toWrite < static_cast<int>(blocks.size()) && blocks[toWrite].length >= 4 && blocks[toWrite].length != 8)
    ++toWrite;
  char line[160];
  int number = 0;
  long totalBytes = 0;
  for (const RecoveryBlock& block : blocks) {
    ++number;
    if (block.length < 4) break;
    const uint8_t* image = block.data + 4;
    const uint32_t size = block.length - 4;
    // A 4-byte image closes the list: it and what follows are not written.
    if (size == 4) break;
    snprintf(line, sizeof line, "Transferring firmware block %d of %d, %d bytes", number, total,
             static_cast<int>(size));
    progress.Info(line);
    progress.ShowBar(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(size),
             block.address);
    uint32_t offset = 0;
    while (offset < size) {
      const uint32_t piece = size - offset < kLpcPiece ? size - offset : kLpcPiece;
      const std::string where = _lpc_piece_name(number, toWrite, block.address, offset, piece, size);
      const aErr err = _write_lpc_piece(chip, image + offset, piece, block.address + offset, where, stop);
      if (err != aErrNone) {
        progress.ShowBar(false);
        return err;
      }
      offset += piece;
      progress.AdvanceBar(static_cast<double>(offset) / size);
    }
    progress.ShowBar(false);
    totalBytes += size;
  }
  snprintf(line, sizeof line, "Transferred %d blocks, %d total bytes", total, static_cast<int>(totalBytes));
  progress.Info(line);
  return aErrNone;
}

}  // namespace

const char* const kLpcNextUnchanged =
    "The chip stays in its boot loader with its firmware unchanged; run the same command again to restart the rescue.";

aErr LpcRescue_ReadFingerprint(const char* port, uint32_t baud, Fingerprint& fingerprint, bool& answered,
                               std::string& stop) {
  answered = false;
  NXPSerialClass chip;
  aErr err = chip.Connect(port, baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return err;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = chip.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
    return err;
  }
  // The chip answered the synchronisation: it is an LPC boot loader, and
  // no other family is tried whatever happens next.
  answered = true;
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  err = chip.GetDeviceID();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    stop = Recovery_StopLine("fingerprint (part identification, N)", _lpc_cause(chip, err), kLpcNextUnchanged);
    return err;
  }
  for (int i = 0; i < 4; ++i) fingerprint.word[i] = chip.DeviceID()[i];
  return aErrNone;
}

aErr LpcRescue_WriteFirmware(const char* port, uint32_t baud, const RecoveryBlocks& blocks, const char* source,
                             RecoveryProgress& progress, std::string& stop) {
  NXPSerialClass chip;
  // The boot loader was synchronised at this rate when the fingerprint was
  // read; it keeps that rate, so the write phase needs no new sync.
  aErr err = chip.Connect(port, baud);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port);
    stop = Recovery_StopLine("connect", std::string("the serial port could not be opened again (") +
                                            aError_GetErrorText(err) + ")", kLpcNextUnchanged);
    return err;
  }
  if ((err = _erase_lpc_flash(chip, stop)) != aErrNone) return err;
  err = chip.SetEcho(false);
  // A refused "A 0" does not stop the write (the echo is read as it comes);
  // it is reported with the closing echo command.
  const std::string echoOffCause = err != aErrNone ? _lpc_cause(chip, err) : std::string();
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", source);
  const aErr writeErr = _write_lpc_blocks(chip, blocks, progress, stop);
  if (writeErr != aErrNone) return writeErr;
  const aErr echoErr = chip.SetEcho(true);
  const bool echoOffFailed = err != aErrNone;
  if (err == aErrNone) err = echoErr;
  if (err != aErrNone) {
    char line[200];
    snprintf(line, sizeof line, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(err),
             aError_GetErrorText(err));
    progress.Error(line);
    // The flash is written, but a boot loader that refuses its echo
    // command is not in the state the start command needs.
    stop = echoOffFailed ? Recovery_StopLine("echo command before the write (A 0)", echoOffCause, kNextLpcWritten)
                         : Recovery_StopLine("echo command after the flash was written (A 1)", _lpc_cause(chip, err),
                                             kNextLpcWritten);
    return err;
  }
  progress.Info("Rebooting Device");
  err = chip.ExecuteFrom(0);
  if (err != aErrNone) {
    stop = Recovery_StopLine("start of the new firmware (G 0 T)", _lpc_cause(chip, err), kNextLpcWritten);
    return err;
  }
  return aErrNone;
}
