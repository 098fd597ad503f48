// The i.MX Serial Download Protocol, independent of its carrier.
#include "recovery/SDPLoader.h"

#include <string>

#include "platform/unix/Log.h"

namespace {

// Hex dump for the log, built only when DEBUG_iMXSerial is active. Digits are not padded, so
// {0x05, 0x1F} prints "5 1F ".
void _printBuffer(const std::vector<uint8_t>& bytes) {
  if (!(Log::ActivePackages() & DEBUG_iMXSerial)) return;
  std::string text;
  char hex[8];
  for (uint8_t b : bytes) {
    snprintf(hex, sizeof hex, "%X ", b);
    text += hex;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

// Writes big-endian at index at, so 0x12345678 gives 12 34 56 78. The vector must already hold at
// + 4 bytes.
void _putBE32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
  v[at] = static_cast<uint8_t>(value >> 24);
  v[at + 1] = static_cast<uint8_t>(value >> 16);
  v[at + 2] = static_cast<uint8_t>(value >> 8);
  v[at + 3] = static_cast<uint8_t>(value);
}

// Builds the 17-byte command: 0x01, the type twice, address in bytes 3-6, format in 7, count in
// 8-11, and zeros to the end. _fillCommand must run before the index writes, since v starts with
// only 3 elements. Example: a write-file to 0x20000000 of 0x1000 bytes gives 01 04 04 20 00 00 00
// 20 00 00 10 00 00 00 00 00 00.
std::vector<uint8_t> _command(uint8_t type, uint32_t address, uint8_t format, uint32_t count) {
  std::vector<uint8_t> v = {0x01, type, type};
  SDPLoader::_fillCommand(v);
  _putBE32(v, 3, address);
  v[7] = format;
  _putBE32(v, 8, count);
  return v;
}

}  // namespace

void SDPLoader::_fillCommand(std::vector<uint8_t>& command) {
  while (command.size() < 17) command.push_back(0);
}

std::vector<uint8_t> SDPLoader::_createStatusPacket() { return _command(0x05, 0, 0, 0); }
std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
  return _command(0x01, address, 0x20, 4);
}
std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t length) {
  return _command(0x04, address, 0x20, length);
}
std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) { return _command(0x0B, address, 0, 0); }

// Accepts one carrier only. A null loader, or any call once one is set, returns false and keeps
// the current carrier.
bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> loader) {
  if (!loader || loader_) return false;
  loader_ = std::move(loader);
  return true;
}

// Returns 0 when the carrier opened, 1 with no carrier, and 6 when the carrier's init fails.
int SDPLoader::init() {
  if (!loader_) return 1;
  return loader_->init() ? 0 : 6;
}

// Sends a status request up to LIVENESS_ATTEMPTS times, waiting ANSWER_WAIT_MS after the first and
// RETRY_ANSWER_WAIT_MS after later ones. The device counts as alive once an answer parses,
// whatever its word. With the HID carrier that takes exactly 70 bytes: a report 3 cut to 5 plus a
// full 65-byte report 4.
bool SDPLoader::_isConnectionAlive() {
  if (!loader_) return false;
  for (int attempt = 0; attempt < LIVENESS_ATTEMPTS; ++attempt) {
    const std::vector<uint8_t> command = _createStatusPacket();
    const ssize_t written = loader_->writeData(command);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
    _printBuffer(command);
    std::vector<uint8_t> answer;
    const ssize_t got = loader_->readData(answer, attempt == 0 ? ANSWER_WAIT_MS : RETRY_ANSWER_WAIT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    _printBuffer(answer);
    uint32_t value = 0;
    if (loader_->getDataFromBuffer(answer, 0, value)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

// Returns 0 on success, 2 when status gets no answer, 3 when the device sends data during the
// transfer, and 4 for a short block write or a final status other than WRITE_COMPLETE. The image
// goes in blocks of at most MAX_DATA_BLOCK bytes, each led by 0x02.
int SDPLoader::writeLoader(std::vector<uint8_t> image, uint32_t address) {
  if (!_isConnectionAlive()) return 2;
  const std::vector<uint8_t> command = _createWriteFilePacket(address, static_cast<uint32_t>(image.size()));
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", loader_->writeData(command));
  _printBuffer(command);

  size_t position = 0;
  int total = 0;
  int loop = 0;
  while (position < image.size()) {
    std::vector<uint8_t> early;
    // A zero time-out only polls, so any data arriving before the last block is sent aborts the
    // transfer.
    const ssize_t got = loader_->readData(early, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    _printBuffer(early);
    if (!early.empty()) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return 3;
    }
    const size_t size = image.size() - position < MAX_DATA_BLOCK ? image.size() - position : MAX_DATA_BLOCK;
    std::vector<uint8_t> block;
    block.reserve(size + 1);
    block.push_back(0x02);
    block.insert(block.end(), image.begin() + position, image.begin() + position + size);
    const ssize_t written = loader_->writeData(block);
    total += static_cast<int>(written < 0 ? 0 : written);
    position += size;
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", written, total, loop,
             static_cast<long>(position), static_cast<ssize_t>(size));
    ++loop;
    // A carrier that could not move the whole block has lost the device
    // (the serial carrier gives up after its stall limit): sending the
    // rest would only wait out that limit block after block.
    if (written < static_cast<ssize_t>(size)) {
      Log::log(DEBUG_iMXSerial, "Error: iMX device took %zd of %zu bytes of block %d. Aborting\n",
               written < 0 ? static_cast<ssize_t>(0) : written, size, loop - 1);
      Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
      return 4;
    }
  }
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  std::vector<uint8_t> answer;
  // After the last block, the device's status answer alone decides the result.
  loader_->readData(answer, ANSWER_WAIT_MS);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(answer);
  uint32_t status = 0;
  if (loader_->getDataFromBuffer(answer, 0, status) && status == WRITE_COMPLETE) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return 0;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return 4;
}

// The jump's answer is read with the normal wait and not checked, since a jump's answer can lack
// the final status report.
void SDPLoader::startLoader(uint32_t address) {
  if (!loader_) return;
  const std::vector<uint8_t> command = _createJumpPacket(address);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", loader_->writeData(command));
  _printBuffer(command);
  std::vector<uint8_t> answer;
  loader_->readData(answer, ANSWER_WAIT_MS);
}

// Assumes a carrier is set; getFingerprint calls this only after _isConnectionAlive succeeded.
// value is zeroed first because getDataFromBuffer ORs the word into it. Returns 7 when the answer
// does not parse.
int SDPLoader::_readRegister(uint32_t address, uint32_t& value) {
  const std::vector<uint8_t> command = _create4ByteReadRegisterPacket(address);
  const ssize_t written = loader_->writeData(command);
  Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
  std::vector<uint8_t> answer;
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", loader_->readData(answer, ANSWER_WAIT_MS));
  _printBuffer(answer);
  value = 0;
  return loader_->getDataFromBuffer(answer, 0, value) ? 0 : 7;
}

// Reads two 32-bit registers into the low and high halves. The bits are ORed into value, so it
// must come in as 0. Returns 2 with no status answer, and 7 when either read fails, in which case
// the low half may already be set.
int SDPLoader::getFingerprint(uint64_t& value) {
  if (!_isConnectionAlive()) return 2;
  uint32_t low = 0, high = 0;
  if (_readRegister(0x401F4810, low) != 0) return 7;
  value |= low;
  if (_readRegister(0x401F4820, high) != 0) return 7;
  value |= static_cast<uint64_t>(high) << 32;
  return 0;
}
