// Loading a BIRD file: header, inflation, block scan, and the moves of the
// object that owns the payload. Image edits and queries are in
// BirdFileImage.cpp.

#include "updater/BirdFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "platform/unix/Log.h"
#include "updater/BirdFileBytes.h"

namespace {

// A file opened for reading only when it is a regular file. The open does
// not block, so a named pipe or a device in its place is refused at once
// instead of hanging the tool; the reason says what is wrong with the path.
struct RegularFile {
  int fd = -1;
  size_t size = 0;
  RegularFile(const char* path, std::string& reason) {
    fd = open(path != nullptr ? path : "", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      reason = errno == ENOENT ? "there is no such file" : std::string("it cannot be opened: ") + strerror(errno);
      return;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      reason = S_ISFIFO(info.st_mode)  ? "it is a named pipe, not a regular file"
               : S_ISDIR(info.st_mode) ? "it is a directory, not a regular file"
                                       : "it is not a regular file";
      close(fd);
      fd = -1;
      return;
    }
    size = static_cast<size_t>(info.st_size);
  }
  ~RegularFile() {
    if (fd >= 0) close(fd);
  }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
};

// Reads up to length bytes; returns how many arrived before the end or an error.
size_t _read_up_to(int fd, unsigned char* data, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, data + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

BirdFile::BirdFile(const char* filePath) : path(filePath ? filePath : "") {
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(const unsigned char* bytes, size_t size) {
  if (!LoadBytes(bytes, size)) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(BirdFile&& other) noexcept
    : path(std::move(other.path)),
      signature(other.signature),
      version(other.version),
      checksum(other.checksum),
      blockCount(other.blockCount),
      blocks(std::move(other.blocks)),
      hasSerialBlock(other.hasSerialBlock),
      serialNumberOffset(other.serialNumberOffset),
      descriptorOffset(other.descriptorOffset),
      payload(std::move(other.payload)),
      payloadSize(other.payloadSize),
      scanMatched_(other.scanMatched_),
      failure_(std::move(other.failure_)) {
  other.path.clear();
  other.Reset();
}

// The payload vector's buffer moves with it, so the block pointers stay valid
// in the new owner.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this != &other) {
    path = std::move(other.path);
    signature = other.signature;
    version = other.version;
    checksum = other.checksum;
    blockCount = other.blockCount;
    blocks = std::move(other.blocks);
    hasSerialBlock = other.hasSerialBlock;
    serialNumberOffset = other.serialNumberOffset;
    descriptorOffset = other.descriptorOffset;
    payload = std::move(other.payload);
    payloadSize = other.payloadSize;
    scanMatched_ = other.scanMatched_;
    failure_ = std::move(other.failure_);
    other.path.clear();
    other.Reset();
  }
  return *this;
}

void BirdFile::Reset() {
  signature = 0;
  version = 0;
  checksum = 0;
  blockCount = 0;
  blocks.clear();
  hasSerialBlock = false;
  serialNumberOffset = 0;
  descriptorOffset = 0;
  payload.clear();
  payloadSize = 0;
  scanMatched_ = true;
  failure_.clear();
}

bool BirdFile::Load() {
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
  Reset();
  std::string reason;
  RegularFile file(path.c_str(), reason);
  if (file.fd < 0) {
    failure_ = reason;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s: '%s'\n", reason.c_str(), path.c_str());
    return false;
  }
  const size_t size = file.size;
  if (size > MAX_FILE_SIZE) {
    failure_ = "it is larger than " + std::to_string(MAX_FILE_SIZE) + " bytes, the largest BIRD file accepted";
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is too large for a bird file (%zu bytes)\n",
             path.c_str(), size);
    return false;
  }

  std::vector<unsigned char> buffer;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    failure_ = "there is not enough memory to read it";
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory for %zu bytes of %s\n", size, path.c_str());
    return false;
  }
  const size_t got = _read_up_to(file.fd, buffer.data(), size);
  if (got < size) {
    failure_ = "it could not be read to its end";
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
             path.c_str(), got, size);
    return false;
  }
  return LoadBytes(buffer.data(), size);
}

namespace {

// Inflates a zlib stream, allowing at most `capacity` bytes out. With `out`
// the bytes are kept there, in a buffer that grows as the data inflates
// (so a payload that hardly compresses costs about its own size, not the
// whole bound up front); without it they pass through a small window and
// only their count is kept. *total receives the count. Returns zlib's
// result: Z_STREAM_END when the stream ended within the bound, Z_BUF_ERROR
// when it would pass the bound, Z_MEM_ERROR or another error otherwise.
int _inflate_bounded(const unsigned char* data, unsigned long length, size_t capacity,
                     std::vector<unsigned char>* out, size_t* total) {
  const size_t kWindow = 65536;
  std::vector<unsigned char> window;
  std::vector<unsigned char>& buffer = out != nullptr ? *out : window;
  *total = 0;
  z_stream zs = {};
  int r = inflateInit(&zs);
  if (r != Z_OK) return Z_MEM_ERROR;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(std::min<unsigned long>(length, UINT32_MAX));
  try {
    size_t size = std::min(capacity, out != nullptr ? 2 * static_cast<size_t>(length) + kWindow : kWindow);
    size_t filled = 0;  // bytes of this buffer in use
    buffer.resize(size);
    while (true) {
      zs.next_out = buffer.data() + filled;
      zs.avail_out = static_cast<uInt>(std::min(size - filled, capacity - *total));
      const size_t room = zs.avail_out;
      r = inflate(&zs, Z_NO_FLUSH);
      filled += room - zs.avail_out;
      *total += room - zs.avail_out;
      if (r == Z_STREAM_END || (r != Z_OK && r != Z_BUF_ERROR)) break;
      if (zs.avail_out != 0) {
        // No progress possible: the input ended before the stream did.
        r = Z_DATA_ERROR;
        break;
      }
      if (*total == capacity) {
        r = Z_BUF_ERROR;
        break;
      }
      if (out != nullptr) {
        size = std::min(capacity, 2 * size);
        buffer.resize(size);
      } else {
        filled = 0;
      }
    }
  } catch (const std::bad_alloc&) {
    r = Z_MEM_ERROR;
  }
  inflateEnd(&zs);
  return r;
}

// The most a payload of `length` compressed bytes may inflate to: eight
// times its size, bounded so that a small hostile file cannot ask for an
// unbounded buffer.
size_t _inflate_capacity(unsigned long length) {
  return static_cast<size_t>(std::min<unsigned long long>(8ull * length, BirdFile::MAX_PAYLOAD_SIZE));
}

// Why an inflation with zlib result r failed, as "it ..." text.
std::string _inflate_failure(int r, size_t capacity, unsigned long length) {
  if (r == Z_BUF_ERROR) {
    return "its payload decompresses to more than " + std::to_string(capacity) + " bytes, the most accepted for " +
           std::to_string(length) + " compressed bytes";
  }
  if (r == Z_MEM_ERROR) return "there is not enough memory for its decompressed payload";
  return "its compressed payload is damaged or cut short (zlib: " + std::string(zError(r)) + ")";
}

// The size checks of a whole file in memory; "" when it passes them.
std::string _size_failure(const unsigned char* bytes, size_t size) {
  if (!bytes || size <= 6) return "it is too short to hold a BIRD payload";
  if (size > BirdFile::MAX_FILE_SIZE) {
    return "it is larger than " + std::to_string(BirdFile::MAX_FILE_SIZE) + " bytes, the largest BIRD file accepted";
  }
  return "";
}

}  // namespace

bool BirdFile::LoadBytes(const unsigned char* bytes, size_t size) {
  Reset();
  bool result = false;
  const std::string sizeFailure = _size_failure(bytes, size);
  if (!sizeFailure.empty()) {
    failure_ = sizeFailure;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %zu bytes are not a bird file: %s\n", bytes ? size : 0,
             sizeFailure.c_str());
  } else {
    signature = bird_bytes::GetInt(bytes);
    version = bird_bytes::GetShort(bytes + 4);
    if (DecompressData(bytes + 6, size - 6)) {
      bool scanned = ScanBlocks(payload.data(), payloadSize);
      Log::log(DEBUG_BirdFile, "BIRDFILE: Block scan %s\n", scanned ? "complete" : "found a mismatch");
      FindSerialNumberOffsets();
      result = true;
    }
  }
  if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
    hasSerialBlock = true;
    FindSerialNumberOffsets();
  }
  return result;
}

bool BirdFile::CheckBytes(const unsigned char* bytes, size_t size, std::string* reason) {
  std::string failure = _size_failure(bytes, size);
  if (failure.empty()) {
    const unsigned long length = static_cast<unsigned long>(size - 6);
    const size_t capacity = _inflate_capacity(length);
    size_t total = 0;
    const int r = _inflate_bounded(bytes + 6, length, capacity, nullptr, &total);
    if (r != Z_STREAM_END) failure = _inflate_failure(r, capacity, length);
  }
  if (reason != nullptr) *reason = failure;
  return failure.empty();
}

bool BirdFile::DecompressData(const unsigned char* data, unsigned long length) {
  payload.clear();
  payloadSize = 0;
  if (!data || length == 0) {
    failure_ = "it holds no compressed payload";
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_DATA_ERROR);
    return false;
  }
  const size_t capacity = _inflate_capacity(length);
  size_t total = 0;
  const int r = _inflate_bounded(data, length, capacity, &payload, &total);
  if (r != Z_STREAM_END) {
    failure_ = _inflate_failure(r, capacity, length);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", r);
    payload.clear();
    payload.shrink_to_fit();
    return false;
  }
  payload.resize(total);
  payloadSize = static_cast<uint32_t>(total);
  return true;
}

bool BirdFile::ScanBlocks(const unsigned char* data, unsigned int size) {
  blockCount = 0;
  blocks.clear();
  checksum = 0;
  if (!data) size = 0;

  // Counts are kept unsigned for the walk and printed as signed differences,
  // so a shortfall shows as a negative number of remaining bytes.
  uint32_t remaining = size;
  const unsigned char* pos = data;
  if (remaining < 4) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             (int)remaining - 8);
    scanMatched_ = false;
    return false;
  }
  uint32_t declared = bird_bytes::GetInt(pos);
  pos += 4;
  remaining -= 4;
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", (int)declared);
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  bool overrun = false;
  long long shortfall = 0;
  while (remaining > 4) {
    BirdBlock block;
    block.type = pos[0] & BIRD_FILE_TYPE_MASK;
    block.flags = (pos[0] & BIRD_FILE_FLAG_MASK) >> 5;
    block.length = bird_bytes::GetInt(pos + 1);
    pos += 5;
    remaining -= 5;
    if (block.length > remaining) {
      // The block runs past the end of the payload: it is dropped and the
      // scan ends here.
      Log::log(DEBUG_BirdFile,
               "BIRDFILE: Block %d of type %02X claims %u bytes, only %u remain; scan stopped\n",
               (int)blockCount + 1, block.type, block.length, remaining);
      overrun = true;
      shortfall = (long long)remaining - block.length - 4;
      break;
    }
    block.data = const_cast<unsigned char*>(pos);
    if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && block.length >= 4) {
      block.address = bird_bytes::GetInt(pos);
    }
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             (int)block.length);
    if (block.type == BLOCK_INFO) {
      for (uint32_t field = 0; field < 4; ++field) {
        uint32_t start = field * 16;
        int n = block.length > start ? (int)std::min<uint32_t>(16, block.length - start) : 0;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.*s]\n", n,
                 n ? reinterpret_cast<const char*>(pos + start) : "");
      }
    }
    pos += block.length;
    remaining -= block.length;
    blockCount += 1;
    blocks.push_back(block);
  }

  bool result = true;
  if (overrun) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%lld bytes remaining)\n",
             shortfall);
    result = false;
  } else if (remaining < 4) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             (int)remaining - 4);
    result = false;
  } else {
    checksum = bird_bytes::GetInt(pos);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
  }
  if (blockCount != declared) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             (int)blockCount, (int)declared);
    result = false;
  }
  scanMatched_ = result;
  return result;
}

bool BirdFile::VerifyFile(const char* filePath, std::string* pathProblem) {
  std::string reason;
  RegularFile file(filePath, reason);
  if (pathProblem != nullptr) *pathProblem = file.fd < 0 ? reason : std::string();
  if (file.fd < 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s' (%s)\n",
             filePath ? filePath : "(null)", reason.c_str());
    return false;
  }
  unsigned char header[6];
  const size_t got = _read_up_to(file.fd, header, sizeof header);
  return got == sizeof header && header[0] == BIRD_FILE_SIGNATURE[0] &&
         header[1] == BIRD_FILE_SIGNATURE[1] && header[2] == BIRD_FILE_SIGNATURE[2] &&
         header[3] == BIRD_FILE_SIGNATURE[3] && header[4] != 0 && header[5] != 0;
}
