// Boot-loader commands of the LPC ISP client: synchronisation, queries,
// flash preparation and copying, and the data transfers in UU lines.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "recovery/NXPSerialClass.h"

// Reads one line within RETURN_CODE_WAIT_MS and keeps the number that ends it in lastCode_, or -1
// if there is none. Only code 0 succeeds. Any other code, or no line, gives aErrParam when the
// read itself ended with aErrNone or aErrNotReady, and the read's own error otherwise. Failures
// log under DEBUG_NXPSerial_SR when context is nonempty, else under DEBUG_NXPSerial.
aErr NXPSerialClass::CheckReturnCode(const char* context, bool logFailure) {
  char line[1024];
  size_t length = 0;
  const aErr err = GetLine(line, sizeof line, length, RETURN_CODE_WAIT_MS);
  int code = -1;
  // The whole code counts: with echo on, a one-character test at a fixed
  // place reads 10 (COMPARE_ERROR) or 20 as success.
  lastCode_ = ParseReturnCode(line, code) ? code : -1;
  if (code == 0) return aErrNone;
  if (logFailure) Log::log(context[0] ? DEBUG_NXPSerial_SR : DEBUG_NXPSerial, "%sError response ==>[%s]\n", context,
                           GetErrorText(line));
  return err == aErrNone || err == aErrNotReady ? aErrParam : err;
}

// A send error is logged with the command text and returned without any return code being read.
aErr NXPSerialClass::Command(const char* text, const char* context, bool logFailure) {
  const aErr err = SendCommand(text, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", context, text, aError_GetErrorText(err));
    return err;
  }
  return CheckReturnCode(context, logFailure);
}

// Three exchanges, each echoed by the chip: "?" answered by Synchronized, then Synchronized
// answered by OK, then the crystal frequency answered by OK. Only a failed first answer stops the
// handshake. Later mismatched text is just logged, and the result is that of the last OK read.
aErr NXPSerialClass::Sync() {
  char buffer[128];
  size_t length = 0;
  static const char kSynchronized[] = "Synchronized\r\n";
  Send("?", false);
  aErr err = Response(buffer, sizeof buffer, length, kSynchronized, 14);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n", "?",
             buffer);
    return err;
  }
  if (strncmp(buffer, kSynchronized, 14) != 0) Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);

  Send(kSynchronized, false);
  // Expected length 13 leaves off the final LF of the echo; the result is not checked.
  Response(buffer, sizeof buffer, length, kSynchronized, 13);
  // Cleared so that, should the next read not fill the buffer, the OK comparison does not see the
  // old echo.
  buffer[0] = 0;
  err = Response(buffer, sizeof buffer, length, "OK\r\n", 4);
  if (strncmp(buffer, "OK", 2) != 0) Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK");

  char crystal[32];
  // Kilohertz rounded to nearest: 14.7456 × 1000 + 0.5 = 14746.1, sent as "14746\r\n". Its echo
  // below is matched without the LF, on 6 characters.
  snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(0.5f + CRYSTAL_DEFAULT * 1000.0f));
  Send(crystal, false);
  Response(buffer, sizeof buffer, length, crystal, strlen(crystal) - 1);
  err = Response(buffer, sizeof buffer, length, "OK\r\n", 4);
  if (err == aErrNone && strncmp(buffer, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK");
  }
  // After the handshake echo is taken as on, so later sends wait for their echo until
  // SetEcho(false) succeeds.
  echo_ = true;
  return err;
}

// Parses each line with base 0, so decimal, 0x hex or leading-0 octal are accepted. Capacity 32
// caps a line at 31 characters. Read errors are not checked, and the result is always aErrNone.
aErr NXPSerialClass::ReadNumberLines(int count, unsigned long long* values) {
  char line[64];
  size_t length = 0;
  for (int i = 0; i < count; ++i) {
    GetLine(line, 32, length, RETURN_CODE_WAIT_MS);
    values[i] = strtoull(line, nullptr, 0);
  }
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& first, uint8_t& second) {
  const aErr err = SendCommand("K\r\n", 0);
  if (err != aErrNone) return err;
  unsigned long long values[3] = {0, 0, 0};
  // The first of the three lines is the return code and is ignored; the version is in the next
  // two.
  ReadNumberLines(3, values);
  first = static_cast<uint8_t>(values[1]);
  second = static_cast<uint8_t>(values[2]);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", first, second);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t& number) {
  const aErr err = SendCommand("J\r\n", 0);
  if (err != aErrNone) return err;
  char line[64];
  size_t length = 0;
  // The first line is the return code and is overwritten unread; the second holds the part number.
  GetLine(line, sizeof line, length, RETURN_CODE_WAIT_MS);
  GetLine(line, sizeof line, length, RETURN_CODE_WAIT_MS);
  number = strtoll(line, nullptr, 0);
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(number));
  return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
  const aErr err = SendCommand("N\r\n", 0);
  if (err != aErrNone) return err;
  char line[64];
  size_t length = 0;
  // Unlike Command, a missing line does not fail here. code stays -1 and the four words are still
  // read.
  GetLine(line, 32, length, RETURN_CODE_WAIT_MS);
  int code = -1;
  lastCode_ = ParseReturnCode(line, code) ? code : -1;
  // A chip that refuses the query (code read protection, a busy loader)
  // sends no words: the lines after the code are not an identification.
  if (code > 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
    return aErrParam;
  }
  unsigned long long values[4] = {0, 0, 0, 0};
  ReadNumberLines(4, values);
  for (int i = 0; i < 4; ++i) deviceId_[i] = static_cast<uint32_t>(values[i]);
  return aErrNone;
}

// echo_ changes only when the chip accepted the command; on failure the previous setting stays.
aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  char text[16];
  snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
  const aErr err = Command(text, "", false);
  if (err == aErrNone) echo_ = on;
  return err;
}

// Sends the request only; baudRate_ and the stream's own speed are not changed.
aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
  char text[48];
  snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
  return Command(text, "", false);
}

aErr NXPSerialClass::Unlock() { return Command("U 23130\r\n", "", false); }

// A reversed range, for example 5 to 3, is rejected before anything is sent; a refusal from the
// chip is logged.
aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
  if (last < first) return aErrParam;
  char text[48];
  snprintf(text, sizeof text, "P %u %u\r\n", first, last);
  return Command(text, "", true);
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
  if (last < first) return aErrParam;
  char text[48];
  snprintf(text, sizeof text, "E %u %u\r\n", first, last);
  return Command(text, "", true);
}

// Example: flash 0x10000 (65536, a multiple of 256) with count 1024 goes out as "C 65536 <ram>
// 1024". Flash 0x10080 or count 768 give aErrParam without sending.
aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
  if (flash % 256 != 0) return aErrParam;
  if (count != 256 && count != 512 && count != 1024 && count != 4096) return aErrParam;
  char text[64];
  snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
  return Command(text, "", true);
}

// The return code is read as in GetDeviceID: only a positive code fails, so a missing answer
// counts as started.
aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  char text[32];
  snprintf(text, sizeof text, "G %u T\r\n", address);
  const aErr err = SendCommand(text, 0);
  if (err != aErrNone) return err;
  char line[64];
  size_t length = 0;
  GetLine(line, sizeof line, length, RETURN_CODE_WAIT_MS);
  int code = -1;
  lastCode_ = ParseReturnCode(line, code) ? code : -1;
  if (code > 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
    return aErrParam;
  }
  return aErrNone;
}

// Sends W, then the data in UU lines of at most 45 bytes. After every 20 lines, and after the
// last, it sends the decimal sum of the bytes since the last confirmed block and waits up to
// CHECKSUM_WAIT_MS for OK or RESEND. Example: 1000 bytes go as 20 lines (900 bytes), checksum,
// then lines of 45, 45 and 10, checksum. RESEND rewinds sent to confirmed. attempts is never reset
// by OK, so the third RESEND of the whole transfer ends it with aErrTimeout.
aErr NXPSerialClass::Write(uint32_t ram, uint32_t count, const uint8_t* data) {
  if (count == 0 || count % 4 != 0 || !data) return aErrParam;
  char text[64];
  snprintf(text, sizeof text, "W %u %u\r\n", ram, count);
  aErr err = Command(text, "Write() ", true);
  if (err != aErrNone) return err;

  uint32_t sent = 0, confirmed = 0, lines = 0;
  int attempts = MAX_READ_RETRY;
  // 2 + 4 × 15 + 1 = 63 characters: the 62 of a full 45-byte line plus its NUL.
  char line[2 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3) + 1];
  while (sent < count && err == aErrNone) {
    const uint32_t chunk = count - sent < MAX_BYTES_PER_LINE ? count - sent : MAX_BYTES_PER_LINE;
    uuencode(line, data + sent, chunk);
    err = Send(line, echo_);
    if (err == aErrNone) err = Send("\r\n", echo_);
    if (err != aErrNone) break;
    sent += chunk;
    ++lines;
    // The block is not finished yet, so the next line follows without a checksum.
    if (lines < LINES_PER_CHECKSUM && sent < count) continue;

    const uint32_t checksum = sum(data + confirmed, sent - confirmed);
    Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
    char checksumText[24];
    snprintf(checksumText, sizeof checksumText, "%u\r\n", checksum);
    // With echo on the checksum comes back before the reply; read it here
    // so that the reply line is the one examined.
    err = Send(checksumText, echo_);
    if (err != aErrNone) break;
    char reply[64];
    size_t length = 0;
    const uint64_t started = aTime_GetMSTicks();
    GetLine(reply, sizeof reply, length, CHECKSUM_WAIT_MS);
    Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n", static_cast<int>(aTime_GetMSTicks() - started));
    // The reply must match exactly, CR LF included; any other text ends the transfer with aErrIO.
    if (strcmp(reply, "OK\r\n") == 0) {
      confirmed = sent;
      Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(sent),
               static_cast<int>(count), 100.0 * sent / count);
    } else if (strcmp(reply, "RESEND\r\n") == 0) {
      if (--attempts < 1) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        err = aErrTimeout;
      } else {
        sent = confirmed;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
      err = aErrIO;
    }
    // Every outcome restarts the line count, so a resent block again gets up to 20 lines before
    // its checksum.
    lines = 0;
  }
  return err;
}

// Mirrors Write with the roles swapped: the chip sends UU lines and a checksum after every 20
// lines or the last, and this side answers OK or RESEND. A line read that fails ends the transfer
// with that error. As in Write, attempts spans the whole transfer: the third mismatch returns
// aErrTimeout without answering the chip.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data) {
  if (count == 0 || count % 4 != 0 || !data) return aErrParam;
  char text[64];
  snprintf(text, sizeof text, "R %u %u\r\n", address, count);
  aErr err = Command(text, "", true);
  if (err != aErrNone) return err;

  uint32_t got = 0, confirmed = 0, lines = 0;
  int attempts = MAX_READ_RETRY;
  char line[256];
  size_t length = 0;
  while (got < count && err == aErrNone) {
    err = GetLine(line, sizeof line, length, RETURN_CODE_WAIT_MS);
    if (err != aErrNone) break;
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) line[--length] = 0;
    const uint32_t decoded = uudecode(data + got, count - got, line);
    if (decoded == 0) {
      // A line that cannot be stored: the checksum will fail and the block
      // is asked for again.
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
    }
    got += decoded;
    ++lines;
    if (lines < LINES_PER_CHECKSUM && got < count) continue;

    err = GetLine(line, sizeof line, length, RETURN_CODE_WAIT_MS);
    if (err != aErrNone) break;
    // strtoul stops at the CR, so "12345\r\n" gives 12345.
    const uint32_t expected = static_cast<uint32_t>(strtoul(line, nullptr, 10));
    if (expected == sum(data + confirmed, got - confirmed)) {
      err = Send("OK\r\n", echo_);
      confirmed = got;
      Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(got),
               static_cast<int>(count), 100.0 * got / count);
    } else if (--attempts < 1) {
      err = aErrTimeout;
    } else {
      err = Send("RESEND\r\n", echo_);
      // Rewinds to the start of the block; the resent lines overwrite the same bytes.
      got = confirmed;
    }
    lines = 0;
  }
  return err;
}
