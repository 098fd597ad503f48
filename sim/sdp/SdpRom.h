// The serial-download side of a simulated i.MX RT boot ROM, independent of
// its carrier: 16-byte commands (read register, write file, error status,
// jump, write register, skip DCD), the data phase of a write, and answers
// as a HAB mode word (report 3 over HID) followed by a status or data word
// (report 4). Carriers feed it and deliver its answers (SdpSerialLine,
// SdpHidDevice).
//
// Threads: every member may be called from any thread; the sink and the
// jump handler are called with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

struct SdpRomConfig {
  uint32_t habMode = 0x56787856;  // open (development) part
  std::map<uint32_t, uint32_t> registers = {{0x401F4810, 0x0C0FFEE0}, {0x401F4820, 0x00B0CA11}};
};

struct SdpRomFaults {
  bool silent = false;           // answer nothing, like a part that is gone
  bool talkDuringData = false;   // send a word in the middle of a data phase
  bool failWrites = false;       // end a write with a status other than 0x88888888
};

struct SdpImage {
  uint32_t address = 0;
  std::vector<uint8_t> data;
};

class SdpRom {
 public:
  static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
  static constexpr uint32_t WRITE_REGISTER_COMPLETE = 0x128A8A12;
  static constexpr uint32_t SKIP_DCD_COMPLETE = 0x900DD009;
  static constexpr uint32_t STATUS_OK = 0xF0F0F0F0;
  static constexpr uint32_t FAILED_STATUS = 0x33333333;

  // reportId 3: the HAB word; 4: a status or data word (4 bytes each).
  using Sink = std::function<void(uint8_t reportId, const std::vector<uint8_t>& bytes)>;
  using JumpHandler = std::function<void(uint32_t address)>;

  explicit SdpRom(const SdpRomConfig& config = SdpRomConfig());
  void SetSink(Sink sink);
  void SetJumpHandler(JumpHandler handler);
  void SetFaults(const SdpRomFaults& faults);

  // A whole command block (16 bytes, without report identifier).
  void Command(const uint8_t* bytes, size_t length);
  // Bytes of a data phase (HID report 2 without identifier).
  void Data(const uint8_t* bytes, size_t length);
  // A byte stream as on a UART: commands and data phases back to back.
  void Stream(const uint8_t* bytes, size_t length);

  std::vector<SdpImage> Images() const;      // completed writes, in order
  std::vector<uint16_t> Commands() const;    // command types received
  std::vector<size_t> DataBlocks() const;    // sizes of data reports / reads
  bool Jumped() const;
  uint32_t JumpAddress() const;

 private:
  void Answer(std::vector<std::pair<uint8_t, uint32_t>> words);
  uint32_t ReadWord(uint32_t address) const;  // lock held

  SdpRomConfig config_;
  mutable std::mutex lock_;
  Sink sink_;
  JumpHandler jump_;
  SdpRomFaults faults_;
  static constexpr int kCommandGapMs = 200;
  std::vector<uint8_t> pending_;  // partial command of a stream
  std::chrono::steady_clock::time_point lastByte_{};
  bool inData_ = false;
  uint32_t dataAddress_ = 0, dataCount_ = 0;
  bool talked_ = false;
  std::vector<uint8_t> data_;
  std::vector<SdpImage> images_;
  std::vector<uint16_t> commands_;
  std::vector<size_t> blocks_;
  bool jumped_ = false;
  uint32_t jumpAddress_ = 0;
};

}  // namespace sim
