// SDP carrier over USB HID reports (hidapi, hidraw back end).
#include "recovery/HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include "platform/unix/Log.h"

namespace {
constexpr int kMaxReportsPerAnswer = 64;
}  // namespace

HID_SDPLoader::~HID_SDPLoader() {
  if (handle_) hid_close(handle_);
  if (initialised_) hid_exit();
}

bool HID_SDPLoader::init() {
  if (handle_) return true;
  if (hid_init() != 0) return false;
  initialised_ = true;
  handle_ = hid_open(vendor_, product_, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
  return handle_ != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
  if (!handle_ || bytes.empty()) return -1;
  return hid_write(handle_, bytes.data(), bytes.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
  if (!handle_) return 0;
  ssize_t appended = 0;
  // Each read is bounded by the time-out. An answer ends with its report 4
  // (the status or data word after the HAB report 3), so the read stops
  // there instead of waiting out one more time-out for a report that does
  // not come; without report 4 (a jump's answer) the first empty read ends
  // it. A device that keeps sending reports is cut off after a bounded
  // number of them.
  for (int reports = 0; reports < kMaxReportsPerAnswer; ++reports) {
    uint8_t report[65];
    const int n = hid_read_timeout(handle_, report, sizeof report, timeoutMs);
    if (n <= 0) break;
    const int keep = report[0] == 3 && n > 5 ? 5 : n;
    bytes.insert(bytes.end(), report, report + keep);
    appended += keep;
    if (report[0] == 4) break;
  }
  return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) const {
  if (bytes.size() != 70 || offset > 15) return false;
  const size_t at = 6 + offset;
  value |= static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  return true;
}
