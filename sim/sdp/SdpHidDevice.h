// The USB HID carrier of the simulated i.MX ROM: an emulated hidraw node
// (/dev/hidraw0, vendor 0x1FC9, product 0x0130) in a umockdev testbed, seen
// by an unmodified hidapi (hidraw back end) in this process or in a child
// run under umockdev's preload library. Output reports 1 (command) and 2
// (data) go to the ROM; its answers come back as input reports 3 (HAB) and
// 4 (status), each delivered as one 65-byte read.
//
// Threads: the reports are handled on umockdev's worker thread.
#pragma once

#include <memory>
#include <string>

struct _UMockdevTestbed;

namespace sim {

class SdpRom;

class SdpHidDevice {
 public:
  SdpHidDevice(SdpRom& rom, _UMockdevTestbed* testbed);
  ~SdpHidDevice();
  SdpHidDevice(const SdpHidDevice&) = delete;
  SdpHidDevice& operator=(const SdpHidDevice&) = delete;

  bool Start(std::string* error = nullptr);
  // The ROM hands over to the loaded image: the node goes away.
  void Remove();
  const std::string& Node() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace sim
