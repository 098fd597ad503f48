// A simulated i.MX RT module in serial-download mode, as recovery meets it:
// the boot ROM behind its HID carrier (an emulated hidraw node on the bus's
// testbed) or its UART carrier (a pseudo-terminal). When the ROM is told to
// jump, the ROM carrier goes away and the loaded RAM loader comes up as a
// virtual module on the emulated USB bus, in its loader under the default
// serial number 0xDEADDEAD, with the configured 128-bit unique identifier
// at system option 39.
//
// Threads: members may be called from any thread; the hand-over runs on a
// thread of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class EmulatedUsbBus;
class EmulatedUsbDevice;
class SdpRom;
class VirtualModule;

struct ImxRecoveryConfig {
  bool hid = true;                 // HID carrier; false: UART on a pty
  bool pacing = true;              // the UART carries bytes at its line speed
  uint32_t moduleSerial = 0x0F5849A0;  // the serial the module has once programmed
  uint8_t model = 0x13;
  std::array<uint32_t, 4> uniqueId = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  uint32_t heartbeatMs = 1000;
};

class ImxRecoveryTarget {
 public:
  ImxRecoveryTarget(EmulatedUsbBus& bus, const ImxRecoveryConfig& config = ImxRecoveryConfig());
  ~ImxRecoveryTarget();
  ImxRecoveryTarget(const ImxRecoveryTarget&) = delete;
  ImxRecoveryTarget& operator=(const ImxRecoveryTarget&) = delete;

  bool Start(std::string* error = nullptr);
  // The UART's pseudo-terminal path, or "USB" for the HID carrier.
  std::string Port() const;
  SdpRom& Rom();
  // Waits up to timeoutMs for the RAM loader to be on the bus.
  bool WaitForLoader(uint32_t timeoutMs) const;
  // The RAM loader's USB device; null before the jump.
  EmulatedUsbDevice* LoaderDevice() const;
  // The module behind the RAM loader (what it was sent, its restarts);
  // null before the jump. It lives as long as this object.
  VirtualModule* LoaderModule() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace sim
