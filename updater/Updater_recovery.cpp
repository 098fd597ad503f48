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

bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint) {
  NXPSerialClass chip;
  aErr err = chip.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = chip.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  err = chip.GetDeviceID();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  for (int i = 0; i < 4; ++i) fingerprint.word[i] = chip.DeviceID()[i];
  return true;
}

// Stages one piece of at most 4096 bytes at WRITE_ADDRESS and copies it to
// flash at address. The piece is filled with 0xFF (erased flash) up to its
// copy length, so no stale RAM past the image's end reaches the flash.
bool _write_lpc_piece(NXPSerialClass& chip, const uint8_t* bytes, uint32_t size, uint32_t address) {
  const uint32_t copyLength = NXPSerialClass::CopyLength(size);
  std::vector<uint8_t> staged(copyLength, 0xFF);
  std::copy(bytes, bytes + size, staged.begin());
  Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(size), address);
  Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(size),
           NXPSerialClass::WRITE_ADDRESS);
  if (chip.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, staged.data()) != aErrNone) {
    Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
    return false;
  }
  const uint32_t s1 = NXPSerialClass::SectorFromAddress(address);
  const uint32_t s2 = NXPSerialClass::SectorFromAddress(address + size - 1);
  Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(s1), static_cast<int>(s2));
  if (chip.Prepare(s1, s2) != aErrNone) {
    Log::log(DEBUG_Updater, "\t Prepare failed\n");
    return false;
  }
  Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
           NXPSerialClass::WRITE_ADDRESS, address);
  if (chip.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copyLength) != aErrNone) {
    Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
    return false;
  }
  return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port, uint32_t baud) {
  NXPSerialClass chip;
  // The boot loader was synchronised at this rate when the fingerprint was
  // read; it keeps that rate, so the write phase needs no new sync.
  if (chip.Connect(port.c_str(), baud) != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if (chip.Unlock() != aErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if (chip.Prepare(0, kLpcLastSector) != aErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if (chip.Erase(0, kLpcLastSector) != aErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    return false;
  }
  aErr err = chip.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.path.c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const int total = static_cast<int>(blocks.size()) - 1;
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
      if (!_write_lpc_piece(chip, image + offset, piece, block.address + offset)) {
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
  if (err == aErrNone) err = echoErr;
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                    static_cast<int>(err), aError_GetErrorText(err));
  } else {
    display.message(UpdaterDisplayInterface::INFO, "Rebooting Device");
    chip.ExecuteFrom(0);
  }
  return true;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool resetAfter) {
  if (_get_fingerprint_lpc(port, baud, fingerprint)) {
    m_chipKind = 2;
    return true;
  }
  m_chipKind = 1;
  return _get_fingerprint_imx(m_display, *this, port, serial, birdFile, fingerprint, resetAfter);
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
  if (birdFile.empty()) {
    unsigned int words[4] = {fingerprint.word[0], fingerprint.word[1], fingerprint.word[2], fingerprint.word[3]};
    unsigned int foundSerial = 0, foundBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(words, &foundSerial, &foundBuild, m_url.c_str()) || foundSerial == 0) {
      m_display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve recovery information from Corvanta server");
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
    return false;
  }
  if (!bird.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty()) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Updater does not support offline recovery");
    return false;
  }
  bool result = false;
  if (m_chipKind == 1) {
    result = _recover_firmware_imx(m_display, bird, serial, m_ueiBytesLoad);
  } else if (m_chipKind == 2) {
    unsigned int words[4] = {fingerprint.word[0], fingerprint.word[1], fingerprint.word[2], fingerprint.word[3]};
    bird.DecodeFirmwareBlocks(words);
    result = _recover_firmware_lpc(m_display, bird, port, baud);
  } else {
    m_display.message(UpdaterDisplayInterface::ERROR, "Unknown device");
  }
  m_display.message(UpdaterDisplayInterface::INFO, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return result;
}
