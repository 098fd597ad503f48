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
  // The adapter settles this long after the port is configured.
  static constexpr int SETTLE_MS = 1000;

  explicit Serial_SDPLoader(const char* path);
  ~Serial_SDPLoader() override;
  // Opens the path (it must be a terminal) at 115200 8N1, raw.
  bool init() override;
  ssize_t writeData(const std::vector<uint8_t>& bytes) override;
  ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
  // Needs (offset + 2) * 4 bytes; the word follows the 4-byte HAB word.
  bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) const override;

  // For tests: how long the carrier settles after opening.
  void setSettleMs(int ms) { settleMs_ = ms; }

 private:
  std::unique_ptr<PrivateSerial_SDPLoader> p_;
  int settleMs_ = SETTLE_MS;
};
