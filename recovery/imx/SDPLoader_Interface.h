// The carrier under the i.MX Serial Download Protocol: moves command and
// data vectors to the boot ROM and collects its answers. Vectors start with
// the HID report identifier; carriers without reports drop that byte.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <vector>

class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // True when the carrier is open and ready.
  virtual bool init() = 0;
  // Bytes of the vector sent (report identifier included for HID).
  virtual ssize_t writeData(const std::vector<uint8_t>& bytes) = 0;
  // Appends what arrives within timeoutMs; the number of bytes appended.
  virtual ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) = 0;
  // ORs the little-endian word at the carrier's data position plus offset
  // into value; false when the answer does not have the carrier's shape.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) const = 0;
};
