// Protocol half of the LPC ISP simulator: what the ROM boot loader of an
// LPC17xx answers to each byte, line and command. Runs with the state's
// lock held; answers are collected in `out`.
#include <stdlib.h>

#include <sstream>

#include "sim/lpc_isp/LpcIspState.h"

namespace sim {

namespace {

// Reply sends these as decimal text lines. Only the codes this simulator can produce are listed,
// so the numbering has gaps.
enum Code {
  CMD_SUCCESS = 0,
  INVALID_COMMAND = 1,
  SRC_ADDR_ERROR = 2,
  DST_ADDR_ERROR = 3,
  SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5,
  COUNT_ERROR = 6,
  INVALID_SECTOR = 7,
  SECTOR_NOT_PREPARED = 9,
  COMPARE_ERROR = 10,
  PARAM_ERROR = 12,
  CMD_LOCKED = 15,
  INVALID_CODE = 16,
  CODE_READ_PROTECTION = 19,
};

// Sectors 0..29 are sixteen 4 KB sectors followed by fourteen 32 KB ones, which together cover
// FLASH_SIZE: 16*0x1000 + 14*0x8000 = 0x80000.
constexpr uint32_t kLastSector = 29;
// A 45-byte line encodes to a length character plus 60 characters.
constexpr uint32_t kBytesPerLine = 45;
// The same block size is used for reads and for RAM writes.
constexpr uint32_t kLinesPerBlock = 20;

// Sector 17, for example, starts at 0x10000 + 0x8000 = 0x18000.
uint32_t sSectorStart(uint32_t sector) { return sector < 16 ? sector * 0x1000u : 0x10000u + (sector - 16) * 0x8000u; }
// The inverse of sSectorStart; for example 0x18FFF gives 16 + 0x8FFF/0x8000 = 17.
uint32_t sSectorOf(uint32_t address) { return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000; }

// Sets bit s for each sector from first to last inclusive, giving 0 when first > last. Callers
// keep last at or below kLastSector, so every shift stays under 32.
uint32_t sSectorMask(uint32_t first, uint32_t last) {
  uint32_t mask = 0;
  for (uint32_t s = first; s <= last; ++s) mask |= 1u << s;
  return mask;
}

// Zero is sent as '`' rather than a space. Decoding's &63 maps both characters back to 0, because
// '`' - 32 = 64 and 64 & 63 = 0.
char sUUChar(uint32_t v) {
  v &= 0x3F;
  return v == 0 ? '`' : static_cast<char>(v + 32);
}

// The first character holds the byte count, followed by four characters for each 3 bytes. A short
// tail is padded with zero bytes, so n=4 gives 1 + 8 characters.
std::string sUUEncode(const uint8_t* bytes, uint32_t n) {
  std::string text(1, sUUChar(n));
  for (uint32_t i = 0; i < n; i += 3) {
    const uint32_t v = bytes[i] << 16 | (i + 1 < n ? bytes[i + 1] : 0) << 8 | (i + 2 < n ? bytes[i + 2] : 0);
    text += sUUChar(v >> 18);
    text += sUUChar(v >> 12);
    text += sUUChar(v >> 6);
    text += sUUChar(v);
  }
  return text;
}

// Decodes one UU line; false when it is malformed.
bool sUUDecode(const std::string& text, std::vector<uint8_t>& bytes) {
  if (text.empty()) return false;
  const uint32_t n = static_cast<uint32_t>(text[0] - 32) & 63u;
  // Refuses a line that is too short for n bytes; n=45 needs 1 + 15*4 = 61 characters. Characters
  // beyond that are ignored.
  if (text.size() < 1 + (n + 2) / 3 * 4) return false;
  for (uint32_t i = 0, pos = 1; i < n; pos += 4) {
    uint32_t c[4];
    for (int k = 0; k < 4; ++k) c[k] = static_cast<uint32_t>(text[pos + k] - 32) & 63u;
    const uint8_t b[3] = {static_cast<uint8_t>(c[0] << 2 | c[1] >> 4), static_cast<uint8_t>(c[1] << 4 | c[2] >> 2),
                          static_cast<uint8_t>(c[2] << 6 | c[3])};
    // Bytes are appended, so a write block accumulates across lines. Stopping at n drops the
    // padding bytes of the last group.
    for (int k = 0; k < 3 && i < n; ++k, ++i) bytes.push_back(b[k]);
  }
  return true;
}

// Splits the text on whitespace and returns false only when it has no words.
bool sNumbers(const std::string& text, std::vector<std::string>& words) {
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return !words.empty();
}

// Accepts only text that strtoull consumes completely in base 10 and that fits in 32 bits.
// "4294967296" and "12x" are both refused.
bool sNumber(const std::string& text, uint32_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (*end != 0 || v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Gives host storage for a target range lying wholly inside flash, local RAM or AHB RAM, and null
// otherwise.
uint8_t* LpcIspSimulator::State::Memory(uint32_t address, uint32_t count) {
  auto inside = [&](uint32_t base, uint32_t size) {
    // The test is written without address + count so it cannot wrap. For example, RAM_BASE +
    // 0x7FFC with count 8 fails because 0x7FFC > 0x8000 - 8.
    return address >= base && count <= size && address - base <= size - count;
  };
  if (inside(0, LpcIspSimulator::FLASH_SIZE)) return flash.data() + address;
  if (inside(LpcIspSimulator::RAM_BASE, LpcIspSimulator::RAM_SIZE)) return ram.data() + (address - RAM_BASE);
  if (inside(LpcIspSimulator::AHB_RAM_BASE, LpcIspSimulator::AHB_RAM_SIZE))
    return ahbRam.data() + (address - AHB_RAM_BASE);
  return nullptr;
}

// Takes bytes one at a time through the phases. Replies and echo accumulate in out, and each
// completed line is handed to the handler for the current phase.
void LpcIspSimulator::State::Receive(const uint8_t* bytes, size_t length) {
  if (faults.silent) return;
  for (size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(bytes[i]);
    // The check runs per byte, so bytes that follow a go command in the same buffer are dropped as
    // well.
    if (phase == IspPhase::Running) return;
    if (phase != IspPhase::AutoBaud && lineBaud != syncBaud) {
      // The loader measured its speed on the '?' and keeps it: bytes sent
      // at another speed reach it as framing errors, never as commands.
      continue;
    }
    if (phase == IspPhase::AutoBaud) {
      // The auto-baud routine looks for '?' and drops anything else.
      if (c == '?') {
        // Later bytes are compared against the speed recorded here.
        syncBaud = lineBaud;
        out += "Synchronized\r\n";
        phase = IspPhase::SyncLine;
        line.clear();
      }
      continue;
    }
    // From here on the boot loader echoes what it receives, until "A 0".
    if (echo || phase == IspPhase::SyncLine || phase == IspPhase::Crystal) out += c;
    // CR is dropped, so both CRLF and a bare LF end a line.
    if (c == '\r') continue;
    if (c != '\n') {
      // Characters beyond 256 are discarded, but the line still ends at the next LF.
      if (line.size() < 256) line += c;
      continue;
    }
    const std::string text = line;
    line.clear();
    switch (phase) {
      case IspPhase::SyncLine:
        if (text == "Synchronized") {
          out += "OK\r\n";
          phase = IspPhase::Crystal;
        } else {
          // Any other answer sends the loader back to waiting for '?', with no reply.
          phase = IspPhase::AutoBaud;
        }
        break;
      case IspPhase::Crystal: {
        uint32_t khz = 0;
        // The crystal value must be a positive decimal; it is not stored.
        if (sNumber(text, khz) && khz > 0) {
          out += "OK\r\n";
          phase = IspPhase::Command;
          synchronised = true;
        } else {
          phase = IspPhase::AutoBaud;
        }
        break;
      }
      case IspPhase::Command:
        // Empty lines are neither recorded nor answered.
        if (!text.empty()) {
          commands.push_back(text);
          Execute(text);
        }
        break;
      case IspPhase::WriteData:
        WriteLine(text);
        break;
      case IspPhase::ReadData:
        ReadLine(text);
        break;
      default:
        break;
    }
  }
}

// Splits the line into a letter and decimal arguments and applies an injected wrong code if one is
// due. Otherwise it validates and runs the command, answering with one return-code line followed
// by any data lines.
void LpcIspSimulator::State::Execute(const std::string& text) {
  std::vector<std::string> w;
  sNumbers(text, w);
  // A first word longer than one character gives letter 0, which ends in INVALID_COMMAND.
  const char letter = w[0].size() == 1 ? w[0][0] : 0;
  std::vector<uint32_t> n;
  for (size_t i = 1; i < w.size(); ++i) {
    uint32_t v = 0;
    // Parsing stops at the first non-decimal word, which usually leaves too few arguments for the
    // size checks below.
    if (!sNumber(w[i], v)) break;
    n.push_back(v);
  }
  // While wrongCodeSkip is positive, matching commands run normally. After that, each match uses
  // up one of wrongCodeCount and replies wrongCode without running.
  if (faults.wrongCodeCount > 0 && letter == faults.wrongCodeCommand) {
    if (faults.wrongCodeSkip > 0) {
      --faults.wrongCodeSkip;
    } else {
      --faults.wrongCodeCount;
      Reply(faults.wrongCode);
      return;
    }
  }
  switch (letter) {
    case 'U':
      if (n.size() != 1) return Reply(PARAM_ERROR);
      // Only 23130 unlocks. Erase, copy and go refuse with CMD_LOCKED until then.
      if (n[0] != 23130) return Reply(INVALID_CODE);
      unlocked = true;
      return Reply(CMD_SUCCESS);
    case 'A':
      if (n.size() != 1 || n[0] > 1) return Reply(PARAM_ERROR);
      // The reply goes out before echo changes, and the command line itself was already echoed
      // under the old setting.
      Reply(CMD_SUCCESS);
      echo = n[0] == 1;
      return;
    case 'B':
      // Accepted with exactly two arguments and otherwise without effect.
      return Reply(n.size() == 2 ? CMD_SUCCESS : PARAM_ERROR);
    case 'J':
      Reply(CMD_SUCCESS);
      out += std::to_string(config.partId) + "\r\n";
      return;
    case 'K':
      Reply(CMD_SUCCESS);
      // Minor comes first, then major, each on its own line.
      out += std::to_string(config.bootMinor) + "\r\n" + std::to_string(config.bootMajor) + "\r\n";
      return;
    case 'N':
      Reply(CMD_SUCCESS);
      for (uint32_t v : config.deviceId) out += std::to_string(v) + "\r\n";
      return;
    case 'P':
    case 'E': {
      if (n.size() != 2) return Reply(PARAM_ERROR);
      // The range must be ascending and within 0..kLastSector; both prepare and erase check this.
      if (n[0] > n[1] || n[1] > kLastSector) return Reply(INVALID_SECTOR);
      const uint32_t mask = sSectorMask(n[0], n[1]);
      if (letter == 'P') {
        // Prepare needs no unlock and adds to the bits already set.
        prepared |= mask;
        return Reply(CMD_SUCCESS);
      }
      if (!unlocked) return Reply(CMD_LOCKED);
      // Every sector in the range must be prepared. Erase and copy clear those bits, so each one
      // needs a fresh prepare.
      if ((prepared & mask) != mask) return Reply(SECTOR_NOT_PREPARED);
      // The end is exclusive; erasing sectors 16..17 clears 0x10000..0x1FFFF.
      const uint32_t end = n[1] == kLastSector ? LpcIspSimulator::FLASH_SIZE : sSectorStart(n[1] + 1);
      for (uint32_t a = sSectorStart(n[0]); a < end; ++a) flash[a] = 0xFF;
      prepared &= ~mask;
      return Reply(CMD_SUCCESS);
    }
    case 'C': {
      if (n.size() != 3) return Reply(PARAM_ERROR);
      if (!unlocked) return Reply(CMD_LOCKED);
      const uint32_t dst = n[0], src = n[1], count = n[2];
      // The checks run in this order, so the first one that fails decides the code.
      if (count != 256 && count != 512 && count != 1024 && count != 4096) return Reply(COUNT_ERROR);
      if (dst % 256 != 0) return Reply(DST_ADDR_ERROR);
      if (src % 4 != 0) return Reply(SRC_ADDR_ERROR);
      // Comparing FLASH_SIZE - dst with count avoids computing dst + count, which could overflow.
      if (dst >= LpcIspSimulator::FLASH_SIZE || LpcIspSimulator::FLASH_SIZE - dst < count)
        return Reply(DST_ADDR_NOT_MAPPED);
      const uint8_t* from = Memory(src, count);
      // Memory also maps flash at address 0, so sources below RAM_BASE are refused here.
      if (!from || src < LpcIspSimulator::RAM_BASE) return Reply(SRC_ADDR_NOT_MAPPED);
      // For example, dst 0xFF00 with count 1024 covers 0xFF00..0x102FF, which is sectors 15 and
      // 16.
      const uint32_t mask = sSectorMask(sSectorOf(dst), sSectorOf(dst + count - 1));
      if ((prepared & mask) != mask) return Reply(SECTOR_NOT_PREPARED);
      // Programming can only clear bits; an unerased cell keeps its zeros.
      for (uint32_t i = 0; i < count; ++i) flash[dst + i] &= from[i];
      prepared &= ~mask;
      copies.push_back({dst, src, count});
      return Reply(CMD_SUCCESS);
    }
    case 'W': {
      if (n.size() != 2) return Reply(PARAM_ERROR);
      if (n[0] % 4 != 0) return Reply(DST_ADDR_ERROR);
      if (n[1] % 4 != 0) return Reply(COUNT_ERROR);
      // The destination must lie wholly in one of the RAM regions.
      if (n[0] < LpcIspSimulator::RAM_BASE || !Memory(n[0], n[1])) return Reply(DST_ADDR_NOT_MAPPED);
      Reply(CMD_SUCCESS);
      writes.push_back({n[0], n[1]});
      wrAddress = n[0];
      wrCount = n[1];
      wrDone = 0;
      wrLines = 0;
      wrBlockStart = 0;
      wrExpectChecksum = false;
      wrBlock.clear();
      // A zero count leaves the loader in Command phase after the success reply.
      if (wrCount > 0) phase = IspPhase::WriteData;
      return;
    }
    case 'R': {
      if (n.size() != 2) return Reply(PARAM_ERROR);
      // Protection is checked before alignment, so it takes precedence over those errors.
      if (faults.codeReadProtection) return Reply(CODE_READ_PROTECTION);
      if (n[0] % 4 != 0) return Reply(SRC_ADDR_ERROR);
      if (n[1] % 4 != 0) return Reply(COUNT_ERROR);
      if (!Memory(n[0], n[1])) return Reply(SRC_ADDR_NOT_MAPPED);
      Reply(CMD_SUCCESS);
      rdAddress = n[0];
      rdCount = n[1];
      rdConfirmed = 0;
      // A zero-length read answers success and sends no block.
      if (rdCount == 0) return;
      phase = IspPhase::ReadData;
      // The first block goes out at once; each later one waits for the host's answer in ReadLine.
      SendReadBlock();
      return;
    }
    case 'M': {
      if (n.size() != 3) return Reply(PARAM_ERROR);
      if (faults.codeReadProtection) return Reply(CODE_READ_PROTECTION);
      if (n[2] % 4 != 0) return Reply(COUNT_ERROR);
      const uint8_t* a = Memory(n[0], n[2]);
      const uint8_t* b = Memory(n[1], n[2]);
      // When both ranges are unmapped, SRC_ADDR_NOT_MAPPED is reported.
      if (!a) return Reply(SRC_ADDR_NOT_MAPPED);
      if (!b) return Reply(DST_ADDR_NOT_MAPPED);
      for (uint32_t i = 0; i < n[2]; ++i) {
        if (a[i] != b[i]) {
          Reply(COMPARE_ERROR);
          // The offset is rounded down to a multiple of 4, so a difference at byte 6 reports 4.
          out += std::to_string(i & ~3u) + "\r\n";
          return;
        }
      }
      return Reply(CMD_SUCCESS);
    }
    case 'G':
      if (n.empty()) return Reply(PARAM_ERROR);
      if (!unlocked) return Reply(CMD_LOCKED);
      Reply(CMD_SUCCESS);
      // Only the first argument is used. From here Receive ignores every byte until Reset.
      runAddress = n[0];
      phase = IspPhase::Running;
      return;
    default:
      return Reply(INVALID_COMMAND);
  }
}

// Alternates between collecting data lines into wrBlock and reading the decimal checksum line that
// closes each block.
void LpcIspSimulator::State::WriteLine(const std::string& text) {
  if (!wrExpectChecksum) {
    if (!sUUDecode(text, wrBlock)) {
      // A garbled line still counts; the checksum will not match.
    }
    ++wrLines;
    const uint32_t have = wrDone + static_cast<uint32_t>(wrBlock.size());
    // A block closes after 20 lines or once the decoded bytes reach the requested count. With
    // 45-byte lines, a 100-byte write closes after the third line.
    if (wrLines >= kLinesPerBlock || have >= wrCount) wrExpectChecksum = true;
    return;
  }
  uint32_t checksum = 0;
  uint32_t expected = 0;
  for (uint8_t b : wrBlock) expected += b;
  // The expected sum is the byte sum of the decoded block. A block that would run past the
  // requested count is refused even when its sum matches.
  const bool good = sNumber(text, checksum) && checksum == expected && wrDone + wrBlock.size() <= wrCount;
  // While resendBlocks is positive, a correct block is still answered RESEND and dropped, using up
  // one of them; bad blocks do not use it up.
  if (good && faults.resendBlocks == 0) {
    uint8_t* to = Memory(wrAddress + wrDone, static_cast<uint32_t>(wrBlock.size()));
    if (to) std::copy(wrBlock.begin(), wrBlock.end(), to);
    wrDone += static_cast<uint32_t>(wrBlock.size());
    out += "OK\r\n";
  } else {
    if (good) --faults.resendBlocks;
    out += "RESEND\r\n";
  }
  // The block is discarded after either answer, so after RESEND the host sends the whole block
  // again.
  wrBlock.clear();
  wrLines = 0;
  wrExpectChecksum = false;
  if (wrDone >= wrCount) phase = IspPhase::Command;
}

// Sends up to 20 lines from the last confirmed offset, followed by their byte sum. rdSent records
// how far this block reached.
void LpcIspSimulator::State::SendReadBlock() {
  uint32_t checksum = 0;
  // Starting from rdConfirmed makes a RESEND repeat exactly the same block.
  rdSent = rdConfirmed;
  for (uint32_t lines = 0; lines < kLinesPerBlock && rdSent < rdCount; ++lines) {
    // Every line carries 45 bytes except the last one of the read; 100 bytes give lines of 45, 45
    // and 10 under one checksum.
    const uint32_t n = rdCount - rdSent < kBytesPerLine ? rdCount - rdSent : kBytesPerLine;
    // The read command already checked the whole range, so every piece maps.
    const uint8_t* from = Memory(rdAddress + rdSent, n);
    for (uint32_t i = 0; i < n; ++i) checksum += from[i];
    out += sUUEncode(from, n) + "\r\n";
    rdSent += n;
  }
  out += std::to_string(checksum) + "\r\n";
}

void LpcIspSimulator::State::ReadLine(const std::string& text) {
  // OK moves on to the next block or ends the read, and RESEND repeats the block. Any other line
  // is ignored and nothing is sent.
  if (text == "OK") {
    rdConfirmed = rdSent;
    if (rdConfirmed >= rdCount) {
      phase = IspPhase::Command;
      return;
    }
  } else if (text != "RESEND") {
    return;
  }
  SendReadBlock();
}

}  // namespace sim
