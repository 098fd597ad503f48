// A scripted module behind a TCP listener on 127.0.0.1, so that a Link can
// reach it with an ordinary TCPIP specifier. The listener takes one
// connection and hands it to a ScriptedModule, which records what the host
// writes and sends what the test tells it to.
#pragma once

#include <cstdint>
#include <memory>

#include "common/aLinkSpec.h"
#include "tests/link/scripted_module.h"

class TcpScriptedPeer {
 public:
  TcpScriptedPeer();  // listens on a free port of 127.0.0.1
  ~TcpScriptedPeer();
  TcpScriptedPeer(const TcpScriptedPeer&) = delete;
  TcpScriptedPeer& operator=(const TcpScriptedPeer&) = delete;

  bool Listening() const { return listenFd_ >= 0; }
  uint16_t Port() const { return port_; }
  // Waits up to timeoutMs for the host's connection; null when none came.
  std::unique_ptr<ScriptedModule> Accept(int timeoutMs);

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
};

// A TCPIP specifier of the module with that serial number at 127.0.0.1:port.
linkSpec TcpSpec(uint32_t serial, uint16_t port);
