// Simulated i.MX RT serial-download ROM: command decoding and answers.
#include "sim/sdp/SdpRom.h"

#include <algorithm>
#include <chrono>

namespace sim {

namespace {

// Command fields are big-endian; answer words go back little-endian, which is what sLE32 produces.
uint32_t sBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::vector<uint8_t> sLE32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

}  // namespace

SdpRom::SdpRom(const SdpRomConfig& config) : config_(config) {}

void SdpRom::SetSink(Sink sink) {
  std::lock_guard<std::mutex> hold(lock_);
  sink_ = std::move(sink);
}

void SdpRom::SetJumpHandler(JumpHandler handler) {
  std::lock_guard<std::mutex> hold(lock_);
  jump_ = std::move(handler);
}

void SdpRom::SetFaults(const SdpRomFaults& faults) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_ = faults;
}

// The sink is copied under the lock and called without it, so a sink may call back into the ROM.
// Each word goes out as its own 4-byte report.
void SdpRom::Answer(std::vector<std::pair<uint8_t, uint32_t>> words) {
  Sink sink;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (faults_.silent) return;
    sink = sink_;
  }
  if (!sink) return;
  for (const auto& w : words) sink(w.first, sLE32(w.second));
}

// An address in the register table is answered from the table alone. Any other address is built
// little-endian from the bytes of the images written, and a byte outside every image reads as
// zero.
uint32_t SdpRom::ReadWord(uint32_t address) const {
  const auto r = config_.registers.find(address);
  if (r != config_.registers.end()) return r->second;
  uint32_t value = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t a = address + k;
    for (const SdpImage& image : images_)
      if (a >= image.address && a - image.address < image.data.size())
        value |= static_cast<uint32_t>(image.data[a - image.address]) << (8 * k);
  }
  return value;
}

void SdpRom::Command(const uint8_t* bytes, size_t length) {
  // Shorter blocks are ignored without any answer.
  if (length < 16) return;
  const uint16_t type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  const uint32_t address = sBE32(bytes + 2);
  const uint32_t count = sBE32(bytes + 7);
  std::vector<std::pair<uint8_t, uint32_t>> words;
  JumpHandler jump;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (faults_.silent) return;
    // The type is recorded even for a command that is then ignored or unknown.
    commands_.push_back(type);
    // A part ignores a command whose two type bytes differ.
    if (bytes[0] != bytes[1]) return;
    switch (bytes[0]) {
      case 0x01: {
        // Registers answer from the table, RAM from the images written.
        words.push_back({3, config_.habMode});
        // The number of data words is count rounded up to whole words, with at least one. For
        // example, count 5 gives 2 words, and count 0 gives 1.
        for (uint32_t i = 0; i < (count + 3) / 4 || i == 0; ++i) words.push_back({4, ReadWord(address + 4 * i)});
        break;
      }
      case 0x02:
        // The value field starts at byte 11 and is big-endian; a later read of this address
        // returns it.
        config_.registers[address] = sBE32(bytes + 11);
        words = {{3, config_.habMode}, {4, WRITE_REGISTER_COMPLETE}};
        break;
      case 0x04:
        // A write of zero bytes completes at once; otherwise the answers wait for Data to receive
        // count bytes.
        inData_ = count > 0;
        dataAddress_ = address;
        dataCount_ = count;
        talked_ = false;
        data_.clear();
        if (!inData_) words = {{3, config_.habMode}, {4, WRITE_COMPLETE}};
        break;
      case 0x05:
        words = {{3, config_.habMode}, {4, STATUS_OK}};
        break;
      // Only the HAB word is sent; the jump handler runs after it, outside the lock.
      case 0x0B:
        words = {{3, config_.habMode}};
        jumped_ = true;
        jumpAddress_ = address;
        jump = jump_;
        break;
      case 0x0C:
        words = {{3, config_.habMode}, {4, SKIP_DCD_COMPLETE}};
        break;
      default:
        return;
    }
  }
  Answer(words);
  if (jump) jump(address);
}

// Bytes that arrive while no write is in progress are dropped without an answer.
void SdpRom::Data(const uint8_t* bytes, size_t length) {
  std::vector<std::pair<uint8_t, uint32_t>> words;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (faults_.silent || !inData_) return;
    // The full report length is logged here, including any bytes past the end of the write.
    blocks_.push_back(length);
    // The excess of the last report is discarded. For example, with count 100 and 64-byte reports,
    // the first takes 64, the second takes 36 and completes the write.
    const size_t take = std::min<size_t>(length, dataCount_ - data_.size());
    data_.insert(data_.end(), bytes, bytes + take);
    // With the fault set, one extra HAB word goes out during each write, on its first data block.
    if (faults_.talkDuringData && !talked_) {
      talked_ = true;
      words = {{3, config_.habMode}};
    }
    if (data_.size() >= dataCount_) {
      inData_ = false;
      const bool fail = faults_.failWrites;
      // A failed write stores no image, so ReadWord never sees its bytes.
      if (!fail) images_.push_back({dataAddress_, data_});
      words.push_back({3, config_.habMode});
      words.push_back({4, fail ? FAILED_STATUS : WRITE_COMPLETE});
    }
  }
  Answer(words);
}

void SdpRom::Stream(const uint8_t* bytes, size_t length) {
  {
    // The ROM's UART receiver drops a partial command after a pause, so a
    // stray byte (another protocol's probe) does not shift every command
    // that follows.
    std::lock_guard<std::mutex> hold(lock_);
    // The gap rule applies only outside a data phase, so a pause during a slow transfer keeps the
    // bytes already received.
    const auto now = std::chrono::steady_clock::now();
    if (!inData_ && !pending_.empty() && now - lastByte_ > std::chrono::milliseconds(kCommandGapMs)) pending_.clear();
    lastByte_ = now;
  }
  size_t i = 0;
  while (i < length) {
    bool inData;
    size_t want;
    {
      std::lock_guard<std::mutex> hold(lock_);
      inData = inData_;
      // Each chunk is cut where the current phase ends. For example, 20 bytes with nothing pending
      // yield a 16-byte command, then 4 bytes for whatever phase that command starts.
      want = inData ? dataCount_ - data_.size() : 16 - pending_.size();
    }
    size_t take = std::min(want, length - i);
    if (inData) {
      Data(bytes + i, take);
    } else {
      std::vector<uint8_t> command;
      {
        std::lock_guard<std::mutex> hold(lock_);
        pending_.insert(pending_.end(), bytes + i, bytes + i + take);
        // A complete block is moved out and passed to Command after the lock is released.
        if (pending_.size() == 16) command.swap(pending_);
        static const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};
        if (pending_.size() == 4 && std::equal(pending_.begin(), pending_.end(), kAssociation)) {
          // The UART association phase: the part answers with the same word.
          pending_.clear();
          if (!faults_.silent && sink_) {
            Sink sink = sink_;
            // The lock_guard still owns lock_, so it is released by hand around the sink call and
            // taken back before the guard unlocks it.
            lock_.unlock();
            sink(0, {0x23, 0x45, 0x45, 0x23});
            lock_.lock();
          }
          take = std::min(take, size_t(4));
        }
      }
      if (!command.empty()) Command(command.data(), command.size());
    }
    i += take;
  }
}

std::vector<SdpImage> SdpRom::Images() const {
  std::lock_guard<std::mutex> hold(lock_);
  return images_;
}
std::vector<uint16_t> SdpRom::Commands() const {
  std::lock_guard<std::mutex> hold(lock_);
  return commands_;
}
std::vector<size_t> SdpRom::DataBlocks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return blocks_;
}
bool SdpRom::Jumped() const {
  std::lock_guard<std::mutex> hold(lock_);
  return jumped_;
}
uint32_t SdpRom::JumpAddress() const {
  std::lock_guard<std::mutex> hold(lock_);
  return jumpAddress_;
}

}  // namespace sim
