// The UART carrier of the simulated i.MX ROM: the ROM behind a
// pseudo-terminal. Clients open Path() like a serial port; the line keeps
// its own handle on the terminal so that clients may close and reopen it.
// The line carries bytes at the speed the client set on its end (ten bits a
// character), in both directions, as a UART does: a client's write() returns
// long before the ROM has the bytes. SetPacing(false) delivers them at once.
// A worker thread serves the line; members may be called from any thread.
#pragma once

#include <memory>
#include <string>

namespace sim {

class SdpRom;

class SdpSerialLine {
 public:
  explicit SdpSerialLine(SdpRom& rom);
  ~SdpSerialLine();
  SdpSerialLine(const SdpSerialLine&) = delete;
  SdpSerialLine& operator=(const SdpSerialLine&) = delete;

  bool Start(std::string* error = nullptr);
  void Stop();
  const std::string& Path() const;
  // While stalled the line takes no bytes, as a port whose far end is gone:
  // a client's writes fill the terminal's buffer and then block.
  void SetStalled(bool stalled);
  // On by default; set it before Start.
  void SetPacing(bool pacing);
  // The speed the client set on the line (0 when it is not one of the
  // usual rates).
  uint32_t LineBaud() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace sim
