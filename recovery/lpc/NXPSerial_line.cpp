// Line level of the LPC ISP client: connecting, sending text, reading echo,
// lines and responses, and the diagnostic dumps of what went each way.
#include <stdio.h>
#include <string.h>

#include <string>

#include "common/aStreamserial.h"
#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "recovery/lpc/NXPSerialClass.h"

namespace {

bool sPrintable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

// "Sending:[43 0D] [C\r]": bytes in hex, then the characters; CR and LF
// shown escaped when escapeLineEnds, every other unprintable as a space.
void sDump(const char* heading, const uint8_t* bytes, size_t length, bool escapeLineEnds, const char* tail) {
  // Returns before building any text when the send/receive package is off, so a dump costs nothing
  // in a normal run.
  if (!(Log::ActivePackages() & DEBUG_NXPSerial_SR)) return;
  std::string text = heading;
  char hex[8];
  for (size_t i = 0; i < length; ++i) {
    snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", bytes[i]);
    text += hex;
  }
  text += "] [";
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = bytes[i];
    if (escapeLineEnds && c == '\r') text += "\\r";
    else if (escapeLineEnds && c == '\n') text += "\\n";
    else text += sPrintable(c) ? static_cast<char>(c) : ' ';
  }
  text += tail;
  Log::log(DEBUG_NXPSerial_SR, "%s", text.c_str());
}

}  // namespace

// Destroys any stream still held, including one handed in by Attach.
NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// Takes the first of the eight BAUD_RATES entries at or above the request and passes its index to
// the stream; when none is that high, index 2 is used. baudRate_ keeps the table value, not the
// request, for every later wait computation.
aErr NXPSerialClass::Connect(const char* port, uint32_t bitsPerSecond) {
  Disconnect();
  uint32_t index = 2;
  for (uint32_t i = 0; i < 8; ++i) {
    if (BAUD_RATES[i] >= bitsPerSecond) {
      index = i;
      break;
    }
  }
  baudRate_ = BAUD_RATES[index];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port ? port : "",
           static_cast<int>(index), static_cast<int>(baudRate_));
  const aErr err = aStream_CreateSerial(port, index, 0, 0, 0, &stream_);
  // With stream_ cleared, every later call returns aErrConnection until a new Connect or Attach.
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port ? port : "", aError_GetErrorText(err));
    stream_ = nullptr;
  }
  // A fresh connection meets a boot loader that echoes until told otherwise.
  echo_ = true;
  return err;
}

// Takes over stream: the next Connect, Attach or the destructor destroys it through Disconnect.
// The rate is stored as given and only feeds the wait computations.
void NXPSerialClass::Attach(aStreamRef stream, uint32_t bitsPerSecond) {
  Disconnect();
  stream_ = stream;
  baudRate_ = bitsPerSecond;
  echo_ = true;
}

aErr NXPSerialClass::Disconnect() {
  if (stream_) aStream_Destroy(&stream_);
  stream_ = nullptr;
  return aErrNone;
}

// deadlineMs is an absolute tick count. A read reporting aErrNotReady is retried after waiting on
// the stream for the time left, and after a wait result other than success or timeout a 1 ms sleep
// keeps the loop from spinning. Any other read result is returned at once; past the deadline the
// result is aErrNotReady.
aErr NXPSerialClass::ReadByte(uint8_t& byte, uint64_t deadlineMs) {
  if (!stream_) return aErrConnection;
  for (;;) {
    const aErr err = aStream_Read(stream_, &byte, 1);
    if (err != aErrNotReady) return err;
    const uint64_t now = aTime_GetMSTicks();
    if (now >= deadlineMs) return aErrNotReady;
    const uint64_t left = deadlineMs - now;
    const aErr waited = aStream_Wait(stream_, static_cast<uint32_t>(left));
    if (waited == aErrTimeout) {
      Log::log(DEBUG_NXPSerial_E, ".");
    } else if (waited != aErrNone) {
      aTime_MSSleep(1);
    }
  }
}

// Only the write error is returned; when waitForEcho is set the echo is read just to take it off
// the input. The last character's echo is not awaited, which is why GetLine drops a leading LF.
aErr NXPSerialClass::Send(const char* text, bool waitForEcho) {
  if (!stream_) return aErrConnection;
  const size_t length = strlen(text);
  sDump("Sending:[", reinterpret_cast<const uint8_t*>(text), length, true, "]\n");
  const aErr err = aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), length);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (waitForEcho && length > 1) {
    size_t matched = 0;
    GetEcho(text, length - 1, matched);
  }
  return err;
}

// waitMs is slept after the write so a slow command can finish before its echo is read; the echo
// is read only while echo_ is set, and a short echo is only logged.
aErr NXPSerialClass::SendCommand(const char* text, uint32_t waitMs) {
  if (!stream_) return aErrConnection;
  const size_t length = strlen(text);
  sDump("Sending:[", reinterpret_cast<const uint8_t*>(text), length, false, "]\n");
  aErr err = aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), length);
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", static_cast<int>(waitMs));
    aTime_MSSleep(waitMs);
  }
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (echo_ && length > 1) {
    size_t matched = 0;
    GetEcho(text, length - 1, matched);
    if (matched < length - 1)
      Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
               static_cast<int>(length - 1));
  }
  return err;
}

// A byte that does not match text[matched] is logged and skipped without advancing, so stray bytes
// before the echo do not end it. The read stops when all length bytes matched, after 4 * length +
// 16 bytes, or on a read error.
aErr NXPSerialClass::GetEcho(const char* text, size_t length, size_t& matched) {
  matched = 0;
  Log::log(DEBUG_NXPSerial_E, "GetEcho([");
  // 100 ms without a byte ends the wait; each arriving byte restarts it,
  // up to an overall limit, so a line full of noise cannot hold it forever.
  aErr err = aErrNone;
  const uint64_t start = aTime_GetMSTicks();
  // 100 ms plus four times the echo's transmission time, taking 9600 when no rate is known: 10
  // bytes at 9600 give 100 + 4 * 12 = 148 ms after start.
  const uint64_t limit = start + 100 + 4ull * WAIT_TIME_MS(static_cast<uint32_t>(length), baudRate_ ? baudRate_ : 9600);
  uint64_t deadline = start + 100;
  size_t received = 0;
  while (matched < length && received < 4 * length + 16) {
    uint8_t byte = 0;
    err = ReadByte(byte, deadline < limit ? deadline : limit);
    if (err != aErrNone) break;
    ++received;
    deadline = aTime_GetMSTicks() + 100;
    if (byte == static_cast<uint8_t>(text[matched])) {
      Log::log(DEBUG_NXPSerial_E, " %02X", byte);
      ++matched;
    } else {
      Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, static_cast<uint8_t>(text[matched]));
    }
  }
  Log::log(DEBUG_NXPSerial_E, "] recv Echo:[%d]\n", static_cast<int>(matched));
  return err;
}

// Reads until CR LF, until capacity - 1 bytes, or until waitMs passes, and NUL-terminates whatever
// arrived. A line cut off by the deadline comes back with aErrNotReady; zero capacity gives
// aErrParam.
aErr NXPSerialClass::GetLine(char* buffer, size_t capacity, size_t& length, uint32_t waitMs) {
  length = 0;
  if (capacity == 0) return aErrParam;
  buffer[0] = 0;
  aErr err = aErrNone;
  bool terminated = false;
  const uint64_t deadline = aTime_GetMSTicks() + waitMs;
  while (length + 1 < capacity) {
    uint8_t byte = 0;
    err = ReadByte(byte, deadline);
    if (err != aErrNone) break;
    if (byte == '\n' && length == 0) {
      // The LF of an echoed line end that the echo reader left behind.
      Log::log(DEBUG_NXPSerial_E, ",");
      continue;
    }
    buffer[length++] = static_cast<char>(byte);
    if (length >= 2 && buffer[length - 2] == '\r' && buffer[length - 1] == '\n') {
      terminated = true;
      break;
    }
  }
  buffer[length] = 0;
  if (Log::ActivePackages() & DEBUG_NXPSerial_SR) {
    char tail[96];
    snprintf(tail, sizeof tail, "] %d %s [%s]\n", static_cast<int>(length), terminated ? "term" : "non-term",
             aError_GetErrorText(err));
    sDump("GetLine() Received: [", reinterpret_cast<const uint8_t*>(buffer), length, false, tail);
  }
  return err;
}

// Reads expectedLength bytes, or up to capacity - 1 without expected, ending early at CR LF or the
// deadline. Leading CR and LF, and zero bytes while fewer than three are stored, are dropped. A
// byte differing from expected is only logged and still stored, so buffer holds what arrived.
aErr NXPSerialClass::Response(char* buffer, size_t capacity, size_t& length, const char* expected,
                              size_t expectedLength) {
  length = 0;
  if (capacity == 0) return aErrParam;
  buffer[0] = 0;
  const size_t want = expected ? expectedLength : capacity - 1;
  // 3 bytes at 115200: (27000 + 18000) / 115200 = 0, plus 1, plus 20 gives 21 ms. expectedLength
  // sets the time even when expected is null.
  const uint32_t waitMs = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baudRate_) + 20;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expectedLength),
           static_cast<int>(baudRate_), static_cast<int>(waitMs));
  // The answer's own transmission time plus 20 ms, as a deadline: the read
  // ends as soon as the answer is complete instead of sleeping it out.
  const uint64_t deadline = aTime_GetMSTicks() + waitMs;
  aErr err = aErrNone;
  while (length < want && length + 1 < capacity) {
    uint8_t byte = 0;
    err = ReadByte(byte, deadline);
    if (err != aErrNone) break;
    if (length == 0 && (byte == '\n' || byte == '\r')) {
      Log::log(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
      continue;
    }
    if (length < 3 && byte == 0) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      continue;
    }
    if (expected && length < expectedLength && static_cast<uint8_t>(expected[length]) != byte) {
      Log::log(DEBUG_NXPSerial_SR,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
               static_cast<int>(length), byte, sPrintable(byte) ? byte : ' ',
               sPrintable(expected[length]) ? expected[length] : ' ', static_cast<uint8_t>(expected[length]));
    }
    buffer[length++] = static_cast<char>(byte);
    if (length >= 2 && buffer[length - 2] == '\r' && buffer[length - 1] == '\n') break;
  }
  buffer[length] = 0;
  sDump("Response: [", reinterpret_cast<const uint8_t*>(buffer), length, true, "]\n");
  return err;
}
