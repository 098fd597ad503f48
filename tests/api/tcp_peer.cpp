#include "tests/api/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TcpScriptedPeer::TcpScriptedPeer() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets bind pick a free port; getsockname then reads the chosen one back into address.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listenFd_, 4) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
}

TcpScriptedPeer::~TcpScriptedPeer() {
  if (listenFd_ >= 0) close(listenFd_);
}

std::unique_ptr<ScriptedModule> TcpScriptedPeer::Accept(int timeoutMs) {
  if (listenFd_ < 0) return nullptr;
  pollfd p{listenFd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return nullptr;
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<ScriptedModule>(fd);
}

linkSpec TcpSpec(uint32_t serial, uint16_t port) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serial_num = serial;
  spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  spec.t.ip.ip_port = port;
  return spec;
}
