// SDP over USB HID reports through hidapi (hidraw back end): command
// report 1, data report 2, answers in reports 3 (HAB mode) and 4 (status).
#pragma once

#include "recovery/imx/SDPLoader_Interface.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  HID_SDPLoader(uint16_t vendor, uint16_t product) : vendor_(vendor), product_(product) {}
  ~HID_SDPLoader() override;
  bool init() override;
  ssize_t writeData(const std::vector<uint8_t>& bytes) override;
  // Reads reports until one read times out; report 3 counts 5 bytes.
  ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
  // Needs exactly 70 bytes (report 3 as 5, report 4 as 65); word at 6.
  bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) const override;

 private:
  hid_device_* handle_ = nullptr;
  bool initialised_ = false;
  uint16_t vendor_;
  uint16_t product_;
};
