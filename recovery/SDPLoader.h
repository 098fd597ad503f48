// The i.MX Serial Download Protocol over one carrier (HID or serial): the
// liveness check, writing an image into RAM in 1024-byte blocks, the jump
// to it, and the fingerprint registers. Messages go to the log under
// DEBUG_iMXSerial. One thread uses an object.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "recovery/SDPLoader_Interface.h"

class SDPLoader {
 public:
  static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
  static constexpr uint32_t ACK = 0xF0F0F0F0;
  static constexpr size_t MAX_DATA_BLOCK = 1024;
  static constexpr int LIVENESS_ATTEMPTS = 5;
  static constexpr int ANSWER_WAIT_MS = 100;
  // The wait of a repeated status request. A stray byte on a UART (another
  // boot loader's probe) shifts every command after it until the ROM drops
  // its partial command after a pause of about 200 ms; a repeat that waits
  // this long for its answer leaves such a pause before the next one.
  static constexpr int RETRY_ANSWER_WAIT_MS = 250;

  SDPLoader() = default;
  ~SDPLoader() = default;
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes the carrier; false when it is missing or one is already set
  // (the first stays).
  bool setLoader(std::unique_ptr<SDPLoader_Interface> loader);
  // 1 without a carrier, 0 when the carrier is ready, 6 otherwise.
  int init();
  // 0 written; 2 no answer to the status request; 3 the device spoke during
  // the transfer; 4 a data block was not taken whole (the device is gone)
  // or the final status was not WRITE_COMPLETE.
  int writeLoader(std::vector<uint8_t> image, uint32_t address);
  // Sends the jump command; the device then runs the image.
  void startLoader(uint32_t address);
  // ORs the two fuse registers into value: 0, 2 (no answer) or 7 (a
  // register answer without a word).
  int getFingerprint(uint64_t& value);

  // The 17-byte command vectors (report identifier 1, then the command).
  static std::vector<uint8_t> _createStatusPacket();
  static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);
  static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t length);
  static std::vector<uint8_t> _createJumpPacket(uint32_t address);
  static void _fillCommand(std::vector<uint8_t>& command);

 private:
  bool _isConnectionAlive();
  int _readRegister(uint32_t address, uint32_t& value);

  std::unique_ptr<SDPLoader_Interface> loader_;
};
