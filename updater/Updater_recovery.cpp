// Recovery through the chip's own boot loader: reading the fingerprint
// (LPC serial ISP, else i.MX SDP), asking the update server which module
// and build the chip belongs to, and writing the firmware (LPC: straight
// into flash; i.MX: through a RAM loader that speaks the upgrade exchange).
#include <stdio.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "recovery/NXPSerialClass.h"
#include "updater/BirdFile.h"
#include "updater/KeyValueStore.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterStore.h"
#include "updater/Updater_recovery_imx.h"

namespace {

constexpr uint32_t kLpcPiece = 4096;
constexpr uint32_t kLpcLastSector = 29;

// What the user can do after an LPC rescue stopped, by how far it got.
const char* const kNextLpcUnchanged =
    "The chip stays in its boot loader with its firmware unchanged; run the same command again to restart the rescue.";
const char* const kNextLpcErased =
    "The chip stays in its boot loader with its flash erased or partly written; run the same command again to "
    "restart the rescue.";
const char* const kNextLpcWritten =
    "The flash holds the new firmware but the chip stays in its boot loader; reset the module to start it, or run "
    "the same command again.";

enum class LpcProbe { Absent, Failed, Found };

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

LpcProbe _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint, std::string& stop) {
  NXPSerialClass chip;
  aErr err = chip.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return LpcProbe::Absent;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = chip.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
    return LpcProbe::Absent;
  }
  // The chip answered the synchronisation: it is an LPC boot loader, and
  // the i.MX path is not tried whatever happens next.
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  err = chip.GetDeviceID();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    stop = _recovery_stop("fingerprint (part identification, N)", _lpc_cause(chip, err), kNextLpcUnchanged);
    return LpcProbe::Failed;
  }
  for (int i = 0; i < 4; ++i) fingerprint.word[i] = chip.DeviceID()[i];
  return LpcProbe::Found;
}

// Stages one piece of at most 4096 bytes at WRITE_ADDRESS and copies it to
// flash at address. The piece is filled with 0xFF (erased flash) up to its
// copy length, so no stale RAM past the image's end reaches the flash.
// `where` names the piece for the stop line.
bool _write_lpc_piece(NXPSerialClass& chip, const uint8_t* bytes, uint32_t size, uint32_t address,
                      const std::string& where, std::string& stop) {
  const uint32_t copyLength = NXPSerialClass::CopyLength(size);
  std::vector<uint8_t> staged(copyLength, 0xFF);
  std::copy(bytes, bytes + size, staged.begin());
  Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(size), address);
  Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(size),
           NXPSerialClass::WRITE_ADDRESS);
  aErr err = chip.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, staged.data());
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
    stop = _recovery_stop(("RAM write for " + where).c_str(), _lpc_cause(chip, err), kNextLpcErased);
    return false;
  }
  const uint32_t s1 = NXPSerialClass::SectorFromAddress(address);
  const uint32_t s2 = NXPSerialClass::SectorFromAddress(address + size - 1);
  Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(s1), static_cast<int>(s2));
  err = chip.Prepare(s1, s2);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Prepare failed\n");
    stop = _recovery_stop(("prepare for " + where).c_str(), _lpc_cause(chip, err), kNextLpcErased);
    return false;
  }
  Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
           NXPSerialClass::WRITE_ADDRESS, address);
  err = chip.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copyLength);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
    stop = _recovery_stop(("copy to flash for " + where).c_str(), _lpc_cause(chip, err), kNextLpcErased);
    return false;
  }
  return true;
}

// "write of block 1 of 2, flash sector 3 of 0-29 (bytes 8192-12287 of 30000)"
std::string _lpc_piece_name(int number, int count, uint32_t address, uint32_t offset, uint32_t piece,
                            uint32_t size) {
  char text[160];
  snprintf(text, sizeof text, "block %d of %d, flash sector %u of 0-%u (bytes %u-%u of %u)", number, count,
           NXPSerialClass::SectorFromAddress(address + offset), kLpcLastSector, offset, offset + piece - 1, size);
  return text;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port, uint32_t baud,
                           std::string& stop) {
  NXPSerialClass chip;
  // The boot loader was synchronised at this rate when the fingerprint was
  // read; it keeps that rate, so the write phase needs no new sync.
  aErr err = chip.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    stop = _recovery_stop("connect", std::string("the serial port could not be opened again (") +
                                         aError_GetErrorText(err) + ")", kNextLpcUnchanged);
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if ((err = chip.Unlock()) != aErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    stop = _recovery_stop("unlock", _lpc_cause(chip, err), kNextLpcUnchanged);
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if ((err = chip.Prepare(0, kLpcLastSector)) != aErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    stop = _recovery_stop("prepare before erase", _lpc_cause(chip, err), kNextLpcUnchanged);
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if ((err = chip.Erase(0, kLpcLastSector)) != aErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    // A refused erase may still have cleared part of the flash.
    stop = _recovery_stop("erase", _lpc_cause(chip, err), kNextLpcErased);
    return false;
  }
  err = chip.SetEcho(false);
  // A refused "A 0" does not stop the write (the echo is read as it comes);
  // it is reported with the closing echo command.
  const std::string echoOffCause = err != aErrNone ? _lpc_cause(chip, err) : std::string();
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.path.c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const int total = static_cast<int>(blocks.size()) - 1;
  // The blocks that will be written, for the stop line (the total shown
  // above counts one less than the file holds).
  int toWrite = 0;
  while (toWrite < static_cast<int>(blocks.size()) && blocks[toWrite].length >= 4 && blocks[toWrite].length != 8)
    ++toWrite;
  int number = 0;
  long totalBytes = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
    if (block.length < 4) break;
    const uint8_t* image = block.data + 4;
    const uint32_t size = block.length - 4;
    // A 4-byte image closes the list: it and what follows are not written.
    if (size == 4) break;
    display.message(UpdaterDisplayInterface::INFO, "Transferring firmware block %d of %d, %d bytes", number, total,
                    static_cast<int>(size));
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(size),
             block.address);
    uint32_t offset = 0;
    while (offset < size) {
      const uint32_t piece = size - offset < kLpcPiece ? size - offset : kLpcPiece;
      const std::string where = _lpc_piece_name(number, toWrite, block.address, offset, piece, size);
      if (!_write_lpc_piece(chip, image + offset, piece, block.address + offset, where, stop)) {
        display.display_progress(false);
        return false;
      }
      offset += piece;
      display.update_progress(static_cast<double>(offset) / size, nullptr);
    }
    display.display_progress(false);
    totalBytes += size;
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", total,
                  static_cast<int>(totalBytes));
  const aErr echoErr = chip.SetEcho(true);
  const bool echoOffFailed = err != aErrNone;
  if (err == aErrNone) err = echoErr;
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                    static_cast<int>(err), aError_GetErrorText(err));
    // The flash is written, but a boot loader that refuses its echo
    // command is not in the state the start command needs.
    stop = echoOffFailed ? _recovery_stop("echo command before the write (A 0)", echoOffCause, kNextLpcWritten)
                         : _recovery_stop("echo command after the flash was written (A 1)", _lpc_cause(chip, err),
                                          kNextLpcWritten);
    return false;
  }
  display.message(UpdaterDisplayInterface::INFO, "Rebooting Device");
  err = chip.ExecuteFrom(0);
  if (err != aErrNone) {
    stop = _recovery_stop("start of the new firmware (G 0 T)", _lpc_cause(chip, err), kNextLpcWritten);
    return false;
  }
  return true;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool resetAfter) {
  m_recoveryStop.clear();
  const LpcProbe lpc = _get_fingerprint_lpc(port, baud, fingerprint, m_recoveryStop);
  if (lpc != LpcProbe::Absent) {
    m_chipKind = 2;
    return lpc == LpcProbe::Found;
  }
  m_chipKind = 1;
  if (_get_fingerprint_imx(m_display, *this, port, serial, birdFile, fingerprint, resetAfter, m_recoveryStop))
    return true;
  // Neither boot loader answered as a chip of its kind should; on a serial
  // port the line says that no LPC boot loader was found either.
  if (port != "USB") {
    const std::string prefix = "Rescue stopped at ";
    if (m_recoveryStop.compare(0, prefix.size(), prefix) == 0)
      m_recoveryStop.insert(m_recoveryStop.find(": ") + 2, "no LPC ISP boot loader answered on " + port + ", and ");
  }
  return false;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& birdFile, bool) {
  const uint64_t start = aTime_GetMSTicks();
  Fingerprint fingerprint;
  // Synchronise at the rate the write phase will use: an LPC boot loader
  // keeps the speed of its first sync, so a fingerprint read at 115200
  // followed by writes at another -o rate would talk past it.
  if (!Get_Fingerprint(fingerprint, port, serial, birdFile, baud, false)) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Could not get Device Identifier");
    return false;
  }
  const char* const nextUnchanged = m_chipKind == 2 ? kNextLpcUnchanged : kNextImxLoaderRunning;
  if (birdFile.empty()) {
    unsigned int words[4] = {fingerprint.word[0], fingerprint.word[1], fingerprint.word[2], fingerprint.word[3]};
    unsigned int foundSerial = 0, foundBuild = 0;
    const bool answered = UpdateServerRequest::GetRecoveryInfo(words, &foundSerial, &foundBuild, m_url.c_str());
    if (!answered || foundSerial == 0) {
      m_display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve recovery information from Corvanta server");
      const std::string why = UpdateServerRequest::LastFailure();
      m_recoveryStop = _recovery_stop(
          "recovery information",
          "the update server " + m_url +
              (answered || why.empty() ? " knows no module for this fingerprint" : " could not be asked: " + why),
          nextUnchanged);
      return false;
    }
    serial = foundSerial;
    if (build == 0) build = foundBuild;
  } else {
    build = 0;
  }
  BirdFile bird;
  try {
    bird = load_bird("Recovering", birdFile, serial, build, true);
  } catch (const std::exception& e) {
    Log::log(DEBUG_Updater, "%s\n", e.what());
    m_display.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file");
    m_recoveryStop = _recovery_stop("build fetch", e.what(), nextUnchanged);
    return false;
  }
  if (!bird.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty()) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Updater does not support offline recovery");
    m_recoveryStop = _recovery_stop("build check", "the BIRD file is a generic image, made for no one chip",
                                    nextUnchanged);
    return false;
  }
  bool result = false;
  if (m_chipKind == 1) {
    result = _recover_firmware_imx(m_display, bird, serial, m_ueiBytesLoad, m_recoveryStop);
  } else if (m_chipKind == 2) {
    unsigned int words[4] = {fingerprint.word[0], fingerprint.word[1], fingerprint.word[2], fingerprint.word[3]};
    bird.DecodeFirmwareBlocks(words);
    result = _recover_firmware_lpc(m_display, bird, port, baud, m_recoveryStop);
  } else {
    m_display.message(UpdaterDisplayInterface::ERROR, "Unknown device");
    m_recoveryStop = _recovery_stop("chip choice", "the fingerprint came from no known chip kind", nextUnchanged);
  }
  m_display.message(UpdaterDisplayInterface::INFO, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return result;
}
