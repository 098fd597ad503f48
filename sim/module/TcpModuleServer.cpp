#include "sim/module/TcpModuleServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/module/VirtualModule.h"

namespace sim {

namespace {

constexpr int kPollMs = 1000;      // the I/O thread re-checks its state this often
constexpr int kSendWaitMs = 1000;  // longest wait for room in the socket buffer
constexpr int kRelistenMs = 50;    // retry period when the port cannot be bound again

void CloseWithReset(int fd) {
  struct linger lg {};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

}  // namespace

struct TcpModuleServer::Impl {
  VirtualModule& module;
  std::string bindAddress;
  uint16_t port;
  sockaddr_in bound{};  // the address and port listened on
  int wakeFd = -1;
  std::thread io;

  std::mutex mu;  // guards everything below
  // Closed only by the I/O thread (or by Stop after it ended); OnEvent stops
  // it from listening with shutdown, so connections are refused at once.
  int listenFd = -1;
  bool listenShut = false;  // shut down, still to be closed
  int clientFd = -1;
  bool clientLive = false;  // bytes may flow on clientFd
  bool dropPending = false;
  bool accepting = true;
  bool stop = false;
  uint32_t connections = 0;

  Impl(VirtualModule& m, std::string address, uint16_t p)
      : module(m), bindAddress(std::move(address)), port(p) {}

  void Wake() {  // with mu held, or from the thread that closes wakeFd
    if (wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(wakeFd, &one, sizeof one);
    (void)r;
  }

  void Send(const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> lk(mu);
    if (clientFd < 0 || !clientLive) return;
    size_t done = 0;
    while (done < length) {
      ssize_t r = send(clientFd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        done += size_t(r);
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd pfd{clientFd, POLLOUT, 0};
        if (poll(&pfd, 1, kSendWaitMs) <= 0) return;  // host not reading: give up
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      clientLive = false;  // broken: the I/O thread notices on its next read
      return;
    }
  }

  void OnEvent(LinkEvent event) {
    std::lock_guard<std::mutex> lk(mu);
    switch (event) {
      case LinkEvent::Drop:
        clientLive = false;
        dropPending = true;
        break;
      case LinkEvent::Leave:
        // A restarting module takes no connection: stop listening before the
        // host sees its connection go, so a reconnect at once is refused.
        if (listenFd >= 0 && !listenShut) {
          shutdown(listenFd, SHUT_RDWR);
          listenShut = true;
        }
        clientLive = false;
        dropPending = true;
        accepting = false;
        break;
      case LinkEvent::Return:
        accepting = true;
        break;
    }
    Wake();
  }

  // A listening socket on the bound address (the port of the first one).
  // -1 with errno set on failure.
  int Listen() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        listen(fd, 8) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  }

  // Brings the listening socket in line with the module: closed while it
  // restarts, open again (same port) once it is back.
  void Reconcile() {
    int closeFd = -1;
    bool wantOpen;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (listenShut || (!accepting && listenFd >= 0)) {
        closeFd = listenFd;
        listenFd = -1;
        listenShut = false;
      }
      wantOpen = accepting && listenFd < 0;
    }
    if (closeFd >= 0) close(closeFd);
    if (!wantOpen) return;
    int fd = Listen();
    if (fd < 0) return;  // port taken meanwhile: tried again shortly
    std::lock_guard<std::mutex> lk(mu);
    if (accepting && listenFd < 0 && !stop) {
      listenFd = fd;
    } else {
      close(fd);
    }
  }

  // Takes the client away; reset: abort the connection as a restarting module would.
  void CloseClient(bool reset) {
    int fd;
    {
      std::lock_guard<std::mutex> lk(mu);
      fd = clientFd;
      clientFd = -1;
      clientLive = false;
    }
    if (fd < 0) return;
    module.HostDetached();
    if (reset) {
      CloseWithReset(fd);
    } else {
      close(fd);
    }
  }

  void Run() {
    uint8_t buf[4096];
    for (;;) {
      pollfd fds[3];
      nfds_t n = 0;
      Reconcile();
      int client;
      int listener;
      bool wantListen;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stop) break;
        client = clientFd;
        listener = listenShut ? -1 : listenFd;
        wantListen = accepting && listener < 0;
      }
      fds[n++] = pollfd{wakeFd, POLLIN, 0};
      const nfds_t listenAt = listener >= 0 ? n : 0;
      if (listener >= 0) fds[n++] = pollfd{listener, POLLIN, 0};
      const nfds_t clientAt = client >= 0 ? n : 0;
      if (client >= 0) fds[n++] = pollfd{client, POLLIN, 0};
      int r = poll(fds, n, wantListen ? kRelistenMs : kPollMs);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t rr = read(wakeFd, &count, sizeof count);
        (void)rr;
        bool drop;
        {
          std::lock_guard<std::mutex> lk(mu);
          drop = dropPending;
          dropPending = false;
        }
        if (drop) CloseClient(true);
        continue;  // the set of descriptors may have changed
      }
      if (clientAt && fds[clientAt].revents) {
        ssize_t got = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          bool live;
          {
            std::lock_guard<std::mutex> lk(mu);
            live = clientLive && clientFd == client;
          }
          if (live) module.FromHost(buf, size_t(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          CloseClient(false);
        }
      }
      if (listenAt && (fds[listenAt].revents & POLLIN)) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          int on = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          CloseClient(true);  // a reconnecting host replaces its old connection
          {
            std::lock_guard<std::mutex> lk(mu);
            clientFd = fd;
            clientLive = true;
            ++connections;
          }
          module.HostAttached();
        }
      }
    }
  }
};

TcpModuleServer::TcpModuleServer(VirtualModule& module, std::string bindAddress, uint16_t port)
    : impl_(std::make_shared<Impl>(module, std::move(bindAddress), port)) {}

TcpModuleServer::~TcpModuleServer() { Stop(); }

bool TcpModuleServer::Start(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  Impl& d = *impl_;
  if (d.io.joinable()) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(d.port);
  if (inet_pton(AF_INET, d.bindAddress.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + d.bindAddress;
    return false;
  }
  d.bound = addr;
  int fd = d.Listen();
  if (fd < 0) {
    *error = "cannot listen on " + d.bindAddress + " port " + std::to_string(d.port) + ": " +
             std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  d.port = ntohs(addr.sin_port);
  d.bound.sin_port = addr.sin_port;  // a picked port stays the module's port
  {
    std::lock_guard<std::mutex> lk(d.mu);
    d.listenFd = fd;
    d.listenShut = false;
    d.accepting = true;
  }
  d.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d.wakeFd < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    std::lock_guard<std::mutex> lk(d.mu);
    close(d.listenFd);
    d.listenFd = -1;
    return false;
  }
  std::shared_ptr<Impl> self = impl_;
  d.module.SetSink([self](const uint8_t* p, size_t n) { self->Send(p, n); });
  d.module.SetLinkEventHandler([self](LinkEvent e) { self->OnEvent(e); });
  d.stop = false;
  d.io = std::thread([self] { self->Run(); });
  return true;
}

void TcpModuleServer::Stop() {
  Impl& d = *impl_;
  if (!d.io.joinable()) return;
  d.module.SetSink(nullptr);
  d.module.SetLinkEventHandler(nullptr);
  {
    std::lock_guard<std::mutex> lk(d.mu);
    d.stop = true;
    d.Wake();
  }
  d.io.join();
  d.CloseClient(false);
  std::lock_guard<std::mutex> lk(d.mu);
  if (d.listenFd >= 0) close(d.listenFd);
  close(d.wakeFd);
  d.listenFd = -1;
  d.wakeFd = -1;
}

uint16_t TcpModuleServer::Port() const { return impl_->port; }

const std::string& TcpModuleServer::BindAddress() const { return impl_->bindAddress; }

bool TcpModuleServer::Connected() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->clientFd >= 0;
}

bool TcpModuleServer::Listening() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->listenFd >= 0 && !impl_->listenShut;
}

uint32_t TcpModuleServer::Connections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->connections;
}

}  // namespace sim
