// SDP over a serial port (UART): the same command and data bytes without
// the report identifier, answers as raw bytes (HAB word, then status).
#pragma once

#include <memory>
#include <string>

#include "recovery/SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // A write that moves nothing for this long fails: the device is gone.
  static constexpr int WRITE_STALL_LIMIT_MS = 2000;
  // After the port is configured, what the adapter sends while it settles
  // is discarded until the line has been quiet for QUIET_MS, for at most
  // SETTLE_MS.
  static constexpr int SETTLE_MS = 1000;
  static constexpr int QUIET_MS = 20;
  // The ROM's line speed; a character is ten bits (8N1).
  static constexpr uint32_t BITS_PER_SECOND = 115200;

  // bitsPerSecond: 9600 to 230400 (another rate gives 115200); the
  // recovery flow uses the ROM's 115200.
  explicit Serial_SDPLoader(const char* path, uint32_t bitsPerSecond = BITS_PER_SECOND);
  ~Serial_SDPLoader() override;
  // Opens the path (it must be a terminal) at the line speed, 8N1, raw.
  bool init() override;
  ssize_t writeData(const std::vector<uint8_t>& bytes) override;
  // Waits for an answer to begin for timeoutMs after the bytes written so
  // far have left the line (their line time, as the port's own queue count
  // is not known for every adapter), then takes bytes until a full answer
  // (HAB word and status word) is in and nothing more is waiting, or the
  // bytes stop coming.
  ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
  // Needs (offset + 2) * 4 bytes; the word follows the 4-byte HAB word.
  bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) const override;

  // For tests: the longest the carrier settles after opening.
  void setSettleMs(int ms) { settleMs_ = ms; }

 private:
  std::unique_ptr<PrivateSerial_SDPLoader> p_;
  int settleMs_ = SETTLE_MS;
};
