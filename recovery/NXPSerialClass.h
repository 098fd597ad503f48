// Client of the serial in-system-programming boot loader in the ROM of NXP
// LPC17xx microcontrollers: one-letter ASCII commands with decimal
// arguments, a numeric return-code line after each, data as UU-encoded lines
// with a decimal checksum after every block of lines.
//
// The serial stream never waits; every wait here ends at a deadline taken
// from the monotonic millisecond clock, and between bytes the class sleeps in
// the stream's own wait (poll), so nothing spins. Diagnostics go to the log
// under DEBUG_NXPSerial, DEBUG_NXPSerial_E and DEBUG_NXPSerial_SR.
//
// An object is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/aError.h"
#include "common/aStream.h"

// Milliseconds that n bytes take at bitsPerSecond, plus two bytes of slack
// and one millisecond of rounding: (n * 9000 + 18000) / rate + 1.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t bitsPerSecond);

class NXPSerialClass {
 public:
  static constexpr int MAX_ERROR = 20;
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
  static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
  static constexpr uint32_t LINES_PER_CHECKSUM = 20;
  static constexpr int MAX_READ_RETRY = 3;
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
  // Line speeds by stream speed code (aSERIAL_BAUD_*).
  static constexpr uint32_t BAUD_RATES[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  // Milliseconds allowed for a return-code line and for a Write checksum
  // reply (the boot loader processes a block of 20 lines before it answers).
  static constexpr uint32_t RETURN_CODE_WAIT_MS = 100;
  static constexpr uint32_t CHECKSUM_WAIT_MS = 2000;

  NXPSerialClass() = default;
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  // Opens the port at the first table speed not below bitsPerSecond (9600
  // above 230400). Closes a previous stream first. The serial stream's error
  // when the port cannot be opened.
  aErr Connect(const char* port, uint32_t bitsPerSecond);
  aErr Disconnect();
  // Takes over an already open stream (a test's socket, a relay) as if
  // Connect had opened it at bitsPerSecond.
  void Attach(aStreamRef stream, uint32_t bitsPerSecond);
  bool IsConnected() const { return stream_ != nullptr; }
  uint32_t BaudRate() const { return baudRate_; }
  bool Echo() const { return echo_; }

  // The synchronisation handshake: "?", "Synchronized", crystal kHz.
  aErr Sync();
  // These two do not look at the return code; a silent chip leaves 0s.
  aErr GetBootLoaderVersion(uint8_t& first, uint8_t& second);
  aErr GetPartNumber(int64_t& number);
  // The four identification words. A return code other than 0 fails with
  // aErrParam (the words are then left as they were); a chip that sends no
  // code at all leaves 0s.
  aErr GetDeviceID();
  const uint32_t* DeviceID() const { return deviceId_; }

  aErr SetEcho(bool on);
  aErr SetBaudRate(uint32_t rate);
  aErr Unlock();
  aErr Prepare(uint32_t first, uint32_t last);
  aErr Erase(uint32_t first, uint32_t last);
  // flash: a multiple of 256; count: 256, 512, 1024 or 4096.
  aErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
  // count: nonzero, a multiple of 4.
  aErr Write(uint32_t ram, uint32_t count, const uint8_t* data);
  aErr Read(uint32_t address, uint32_t count, uint8_t* data);
  // Starts code at address in Thumb mode. A return code other than 0 fails
  // with aErrParam; no code at all is taken as started (the jump may cut the
  // answer off).
  aErr ExecuteFrom(uint32_t address);
  // The return code of the last command whose code was read: 0 to 255 as
  // the chip sent it, -1 when no code came (or the line held none).
  int LastReturnCode() const { return lastCode_; }

  // The return code that a return-code line carries: the decimal number
  // that ends the line, whatever echo precedes it. False when the line ends
  // in no number.
  static bool ParseReturnCode(const char* line, int& code);
  // The text of the code that ends the line ("Unknown error" outside 0-19).
  static const char* GetErrorText(const char* line);
  static const char* ErrorTextOfCode(int code);
  static uint32_t sum(const uint8_t* bytes, uint32_t length);
  static char uuchar(uint32_t value);
  // Encodes count (at most 63) bytes into text (room for 2 + 4 * ceil(n/3)
  // characters); returns count.
  static uint32_t uuencode(char* text, const uint8_t* bytes, uint32_t count);
  // Decodes one UU line into bytes; 0 when capacity is below the line's count.
  static uint32_t uudecode(uint8_t* bytes, uint32_t capacity, const char* text);
  // The smallest copy size (256, 512, 1024, 4096) that holds length; the
  // length itself above 4096.
  static uint32_t CopyLength(uint32_t length);
  // The flash sector holding address; 30 past the end of flash.
  static uint32_t SectorFromAddress(uint32_t address);

  // Line level, public for the protocol tests.
  aErr Send(const char* text, bool waitForEcho);
  aErr SendCommand(const char* text, uint32_t waitMs);
  aErr GetEcho(const char* text, size_t length, size_t& matched);
  // Collects one line until CR LF, capacity - 1 characters or waitMs.
  aErr GetLine(char* buffer, size_t capacity, size_t& length, uint32_t waitMs);
  aErr Response(char* buffer, size_t capacity, size_t& length, const char* expected, size_t expectedLength);

 private:
  // One byte, waiting at most until deadlineMs (monotonic clock).
  aErr ReadByte(uint8_t& byte, uint64_t deadlineMs);
  // Sends a command line and checks its return code; context names the
  // caller in the log ("" or "Write() ").
  aErr Command(const char* text, const char* context, bool logFailure);
  aErr CheckReturnCode(const char* context, bool logFailure);
  aErr ReadNumberLines(int count, unsigned long long* values);

  aStreamRef stream_ = nullptr;
  bool echo_ = true;
  uint32_t baudRate_ = 0;
  uint32_t deviceId_[4] = {0, 0, 0, 0};
  int lastCode_ = -1;
};
