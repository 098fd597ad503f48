// UART carrier of the simulated i.MX ROM, over a pseudo-terminal.
#include "sim/sdp/SdpSerialLine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sim/sdp/SdpRom.h"

namespace sim {

struct SdpSerialLine::State {
  SdpRom* rom = nullptr;
  int master = -1, slave = -1, wakeRead = -1, wakeWrite = -1;
  std::string path;
  std::thread worker;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stalled{false};
  std::mutex writeLock;

  void Write(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(writeLock);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        struct pollfd p = {master, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) return;
      } else {
        return;
      }
    }
  }
};

SdpSerialLine::SdpSerialLine(SdpRom& rom) : s_(std::make_shared<State>()) { s_->rom = &rom; }

SdpSerialLine::~SdpSerialLine() {
  Stop();
  s_->rom->SetSink(nullptr);
  for (int fd : {s_->master, s_->slave, s_->wakeRead, s_->wakeWrite})
    if (fd >= 0) close(fd);
}

const std::string& SdpSerialLine::Path() const { return s_->path; }
void SdpSerialLine::SetStalled(bool stalled) { s_->stalled = stalled; }

bool SdpSerialLine::Start(std::string* error) {
  if (s_->worker.joinable()) return true;
  char name[256] = "";
  struct termios raw;
  memset(&raw, 0, sizeof raw);
  cfmakeraw(&raw);
  cfsetispeed(&raw, B115200);
  cfsetospeed(&raw, B115200);
  if (openpty(&s_->master, &s_->slave, name, &raw, nullptr) != 0) {
    if (error) *error = std::string("openpty: ") + strerror(errno);
    return false;
  }
  fcntl(s_->master, F_SETFL, fcntl(s_->master, F_GETFL) | O_NONBLOCK);
  fcntl(s_->master, F_SETFD, FD_CLOEXEC);
  fcntl(s_->slave, F_SETFD, FD_CLOEXEC);
  s_->path = name;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  s_->wakeRead = pipeFds[0];
  s_->wakeWrite = pipeFds[1];
  State* s = s_.get();
  s->rom->SetSink([s](uint8_t, const std::vector<uint8_t>& bytes) { s->Write(bytes); });
  s_->worker = std::thread([s] {
    uint8_t buffer[1024];
    while (!s->stopping) {
      struct pollfd p[2] = {{s->master, static_cast<short>(s->stalled ? 0 : POLLIN), 0}, {s->wakeRead, POLLIN, 0}};
      const int n = poll(p, 2, 100);
      if (n < 0 && errno != EINTR) break;
      if (p[1].revents) break;
      if (!(p[0].revents & POLLIN)) continue;
      const ssize_t got = read(s->master, buffer, sizeof buffer);
      if (got > 0) s->rom->Stream(buffer, static_cast<size_t>(got));
    }
  });
  return true;
}

void SdpSerialLine::Stop() {
  if (!s_->worker.joinable()) return;
  s_->stopping = true;
  const char byte = 1;
  if (write(s_->wakeWrite, &byte, 1) < 0) {
    // The worker still ends within one poll period.
  }
  s_->worker.join();
}

}  // namespace sim
