// A simulated LPC17xx ISP boot loader behind a pseudo-terminal: the line
// protocol of the chip's ROM (auto-baud sync, echo, unlock, prepare, erase,
// RAM writes in UU lines with checksums, copy to flash, read, compare, go,
// part and serial-number queries), with a 512 KB flash and 64 KB of RAM that
// tests inspect, optional pacing at the line's configured speed, and faults
// on demand.
//
// Clients open Path() like any serial port. The simulator keeps its own
// handle on the terminal so that a client may close and reopen it.
//
// Threads: one worker serves the line; every public member may be called
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct LpcIspFaults {
  // The next n checksum blocks of a RAM write are answered "RESEND".
  int resendBlocks = 0;
  // Answer nothing at all (no sync, no echo), like a chip that is gone.
  bool silent = false;
  // The next wrongCodeCount commands of this letter (0: none) fail with
  // wrongCode instead of their own result, after wrongCodeSkip of them have
  // passed (so that "A" can fail only when echo is switched back on).
  char wrongCodeCommand = 0;
  int wrongCode = 10;
  int wrongCodeCount = 0;
  int wrongCodeSkip = 0;
  // Code read protection: reads and compares are refused (code 19).
  bool codeReadProtection = false;
};

struct LpcIspCopy {
  uint32_t flash, ram, count;
};

struct LpcIspWrite {
  uint32_t ram, count;
};

struct LpcIspConfig {
  bool pacing = false;                    // deliver and take bytes at line rate
  uint32_t partId = 0x26013F37;           // LPC1768
  std::array<uint32_t, 4> deviceId = {0x1A2B3C4D, 0x55AA0001, 0x0BADF00D, 0x12345678};
  uint8_t bootMajor = 4, bootMinor = 1;
  uint32_t ramFill = 0xA5;                // RAM contents at power-up
};

class LpcIspSimulator {
 public:
  static constexpr uint32_t FLASH_SIZE = 0x80000;
  static constexpr uint32_t RAM_BASE = 0x10000000;
  static constexpr uint32_t RAM_SIZE = 0x8000;
  static constexpr uint32_t AHB_RAM_BASE = 0x2007C000;
  static constexpr uint32_t AHB_RAM_SIZE = 0x8000;

  explicit LpcIspSimulator(const LpcIspConfig& config = LpcIspConfig());
  ~LpcIspSimulator();
  LpcIspSimulator(const LpcIspSimulator&) = delete;
  LpcIspSimulator& operator=(const LpcIspSimulator&) = delete;

  // Opens the pseudo-terminal and starts serving. False with a reason.
  bool Start(std::string* error = nullptr);
  void Stop();
  const std::string& Path() const;

  void SetFaults(const LpcIspFaults& faults);
  // Back to the boot loader's power-up state (not synchronised, echo on,
  // locked); flash is kept.
  void Reset();

  // Inspection.
  std::vector<uint8_t> Flash() const;
  void SetFlash(uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<std::string> Commands() const;  // command lines, in order
  std::vector<LpcIspWrite> Writes() const;
  std::vector<LpcIspCopy> Copies() const;
  bool Running() const;          // after a go command
  uint32_t RunAddress() const;
  bool Synchronised() const;
  uint32_t LineBaud() const;     // the speed the client set on the line
  uint32_t SyncBaud() const;     // the speed of the last auto-baud '?'
  uint64_t BytesIn() const;
  uint64_t BytesOut() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace sim
