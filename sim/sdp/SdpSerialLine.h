// The UART carrier of the simulated i.MX ROM: the ROM behind a
// pseudo-terminal. Clients open Path() like a serial port; the line keeps
// its own handle on the terminal so that clients may close and reopen it.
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

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace sim
