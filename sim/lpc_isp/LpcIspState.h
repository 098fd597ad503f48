// Internal state of the LPC ISP simulator, shared by its line and protocol
// halves. Everything below `mutex` is guarded by it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/lpc_isp/LpcIspSimulator.h"

namespace sim {

enum class IspPhase { AutoBaud, SyncLine, Crystal, Command, WriteData, ReadData, Running };

struct LpcIspSimulator::State {
  LpcIspConfig config;
  int master = -1;
  int slave = -1;      // kept open so the line survives a client's close
  int wakeRead = -1;   // Stop() writes here to end the worker's poll
  int wakeWrite = -1;
  std::string path;
  std::thread worker;
  std::atomic<bool> stopping{false};

  // Pacing clock of the answers (the worker paces what it reads itself).
  std::chrono::steady_clock::time_point outClock{};

  mutable std::mutex mutex;
  LpcIspFaults faults;
  std::vector<uint8_t> flash;
  std::vector<uint8_t> ram;     // local SRAM
  std::vector<uint8_t> ahbRam;  // AHB SRAM
  std::vector<std::string> commands;
  std::vector<LpcIspWrite> writes;
  std::vector<LpcIspCopy> copies;
  IspPhase phase = IspPhase::AutoBaud;
  bool echo = true;
  bool unlocked = false;
  bool synchronised = false;
  uint32_t prepared = 0;  // bit per sector
  uint32_t runAddress = 0;
  uint32_t syncBaud = 0;  // line speed at auto-baud; the loader keeps it
  uint32_t lineBaud = 0;  // line speed of the bytes being received
  std::string line;
  uint64_t bytesIn = 0, bytesOut = 0;

  // RAM write in progress.
  uint32_t wrAddress = 0, wrCount = 0, wrDone = 0, wrBlockStart = 0, wrLines = 0;
  bool wrExpectChecksum = false;
  std::vector<uint8_t> wrBlock;

  // Read in progress.
  uint32_t rdAddress = 0, rdCount = 0, rdConfirmed = 0, rdSent = 0;

  // Output collected while the lock is held, written after it is released.
  std::string out;

  // Protocol half: takes received bytes (lock held).
  void Receive(const uint8_t* bytes, size_t length);
  uint8_t* Memory(uint32_t address, uint32_t count);
  void Execute(const std::string& command);
  void ReadLine(const std::string& text);
  void WriteLine(const std::string& text);
  void SendReadBlock();
  void Reply(int code) { out += std::to_string(code) + "\r\n"; }
};

}  // namespace sim
