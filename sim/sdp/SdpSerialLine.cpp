// UART carrier of the simulated i.MX ROM, over a pseudo-terminal.
#include "sim/sdp/SdpSerialLine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sim/pty/RawPty.h"
#include "sim/sdp/SdpRom.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The worker thread and the ROM's sink both use this state through a raw pointer; the destructor
// stops the first and clears the second before the state goes away.
struct SdpSerialLine::State {
  SdpRom* rom = nullptr;
  int master = -1, slave = -1, wakeRead = -1, wakeWrite = -1;
  std::string path;
  std::thread worker;
  // Atomic because the worker reads these flags while other threads set them.
  std::atomic<bool> stopping{false};
  std::atomic<bool> stalled{false};
  // A plain bool that the worker reads, so it is only to be changed before Start.
  bool pacing = true;
  std::mutex writeLock;
  Clock::time_point outClock{};  // under writeLock

  // Reads the rate from the client's side of the terminal; 0, here and in the callers, turns
  // pacing off.
  uint32_t Baud() const {
    struct termios t;
    if (slave < 0 || tcgetattr(slave, &t) != 0) return 0;
    return RawPty_Baud(cfgetospeed(&t));
  }

  void Write(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(writeLock);
    const uint32_t baud = pacing ? Baud() : 0;
    if (baud) {
      // The answer leaves after what the line is still sending, at line rate.
      const auto now = Clock::now();
      // If the end of the previous answer plus kLineIdleGap is still ahead of now, this answer is
      // queued behind it; otherwise it starts now. Either way it is sent only once its line time
      // has passed.
      outClock = (outClock + kLineIdleGap > now ? outClock : now) + RawPty_LineTime(bytes.size(), baud);
      std::this_thread::sleep_until(outClock);
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        struct pollfd p = {master, POLLOUT, 0};
        // After waiting 100 ms for room with none available, the rest of the answer is dropped.
        if (poll(&p, 1, 100) <= 0) return;
      } else {
        return;
      }
    }
  }
};

SdpSerialLine::SdpSerialLine(SdpRom& rom) : s_(std::make_shared<State>()) { s_->rom = &rom; }

// The worker is stopped before the sink is cleared and the descriptors are closed, so neither
// Stream nor Write runs on closed descriptors.
SdpSerialLine::~SdpSerialLine() {
  Stop();
  s_->rom->SetSink(nullptr);
  for (int fd : {s_->master, s_->slave, s_->wakeRead, s_->wakeWrite})
    if (fd >= 0) close(fd);
}

const std::string& SdpSerialLine::Path() const { return s_->path; }
void SdpSerialLine::SetStalled(bool stalled) { s_->stalled = stalled; }
void SdpSerialLine::SetPacing(bool pacing) { s_->pacing = pacing; }
uint32_t SdpSerialLine::LineBaud() const { return s_->Baud(); }

bool SdpSerialLine::Start(std::string* error) {
  // A running worker makes a second Start return true and do nothing.
  if (s_->worker.joinable()) return true;
  sim::RawPty pty;
  if (!sim::RawPty_Open(&pty, true, error)) return false;
  s_->master = pty.master;
  s_->slave = pty.slave;
  s_->path = pty.path;
  int pipeFds[2];
  // The pipe only serves to wake the worker's poll; Stop writes one byte to it.
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  s_->wakeRead = pipeFds[0];
  s_->wakeWrite = pipeFds[1];
  State* s = s_.get();
  // The report identifier is ignored: on a UART every answer word, and the association echo, is
  // just raw bytes.
  s->rom->SetSink([s](uint8_t, const std::vector<uint8_t>& bytes) { s->Write(bytes); });
  s_->worker = std::thread([s] {
    uint8_t buffer[1024];
    sim::RawPty_InPacer pacer;
    while (!s->stopping) {
      // While stalled, nothing is polled on the master side, so client bytes pile up in the
      // terminal.
      struct pollfd p[2] = {{s->master, static_cast<short>(s->stalled ? 0 : POLLIN), 0}, {s->wakeRead, POLLIN, 0}};
      const int n = poll(p, 2, 100);
      if (n < 0 && errno != EINTR) break;
      // Any event on the wake pipe ends the worker.
      if (p[1].revents) break;
      if (!(p[0].revents & POLLIN)) continue;
      const uint32_t baud = s->pacing ? s->Baud() : 0;
      // Paced, a few bytes at a time, so that they arrive spread as on a line.
      const ssize_t got = read(s->master, buffer, baud ? 16 : sizeof buffer);
      if (got <= 0) continue;
      if (baud) pacer.Pace(s->master, static_cast<size_t>(got), baud);
      s->rom->Stream(buffer, static_cast<size_t>(got));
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
  // Waits for the worker to leave its loop, which takes at most one 100 ms poll period even if the
  // wake byte was not written.
  s_->worker.join();
}

}  // namespace sim
