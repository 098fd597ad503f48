// Line half of the LPC ISP simulator: the pseudo-terminal, the worker that
// serves it, pacing at the line's speed, and the inspection members.
#include "sim/lpc_isp/LpcIspSimulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sim/lpc_isp/LpcIspState.h"
#include "sim/pty/RawPty.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// On EAGAIN or EINTR it waits up to 50 ms for the master to become writable and retries. On any
// other error, or a zero return, the rest is left unsent.
void sWriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 50);
    } else {
      return;
    }
  }
}

}  // namespace

// Flash starts erased at 0xFF and both RAMs are filled with the low byte of ramFill. The terminal
// is opened only by Start.
LpcIspSimulator::LpcIspSimulator(const LpcIspConfig& config) : s_(new State) {
  s_->config = config;
  s_->flash.assign(FLASH_SIZE, 0xFF);
  s_->ram.assign(RAM_SIZE, static_cast<uint8_t>(config.ramFill));
  s_->ahbRam.assign(AHB_RAM_SIZE, static_cast<uint8_t>(config.ramFill));
}

LpcIspSimulator::~LpcIspSimulator() {
  // Stopping first ensures the worker no longer uses the descriptors closed below.
  Stop();
  for (int fd : {s_->master, s_->slave, s_->wakeRead, s_->wakeWrite})
    if (fd >= 0) close(fd);
}

const std::string& LpcIspSimulator::Path() const { return s_->path; }

uint32_t LpcIspSimulator::LineBaud() const {
  struct termios t;
  // Reads the speed the client set on the slave side. It returns 0 before Start or when the
  // attributes cannot be read.
  if (s_->slave < 0 || tcgetattr(s_->slave, &t) != 0) return 0;
  return RawPty_Baud(cfgetospeed(&t));
}

bool LpcIspSimulator::Start(std::string* error) {
  // A second Start while the worker is running returns true without doing anything.
  if (s_->worker.joinable()) return true;
  sim::RawPty pty;
  if (!sim::RawPty_Open(&pty, true, error)) return false;
  s_->master = pty.master;
  s_->slave = pty.slave;
  s_->path = pty.path;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  s_->wakeRead = pipeFds[0];
  s_->wakeWrite = pipeFds[1];
  s_->stopping = false;
  // The worker holds raw pointers; the destructor joins it before State is freed.
  State* s = s_.get();
  LpcIspSimulator* self = this;
  s_->worker = std::thread([s, self] {
    uint8_t buffer[16];
    sim::RawPty_InPacer pacer;
    while (!s->stopping) {
      struct pollfd p[2] = {{s->master, POLLIN, 0}, {s->wakeRead, POLLIN, 0}};
      // With a 200 ms timeout, stopping is checked again even when no wake byte arrives.
      const int n = poll(p, 2, 200);
      if (n < 0 && errno != EINTR) break;
      // Any activity on the wake pipe ends the loop.
      if (p[1].revents) break;
      if (!(p[0].revents & POLLIN)) continue;
      // A few bytes at a time, so that pacing spreads them as a line would.
      const ssize_t got = read(s->master, buffer, sizeof buffer);
      if (got <= 0) continue;
      // The speed is read for every chunk, so a change the client makes mid-session takes effect
      // at the next read.
      const uint32_t lineBaud = self->LineBaud();
      const uint32_t baud = s->config.pacing ? lineBaud : 0;
      if (baud) pacer.Pace(s->master, static_cast<size_t>(got), baud);
      std::string out;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->bytesIn += static_cast<uint64_t>(got);
        // Receive compares this value with syncBaud to drop bytes sent at another speed.
        s->lineBaud = lineBaud;
        s->Receive(buffer, static_cast<size_t>(got));
        // Output is taken under the lock but written after release, so inspection calls never wait
        // on terminal writes.
        out.swap(s->out);
        s->bytesOut += out.size();
      }
      if (out.empty()) continue;
      if (baud) {
        // A character leaves only after the one before it has; echo of the
        // bytes just taken goes out alongside them.
        const auto now = Clock::now();
        if (s->outClock > now) std::this_thread::sleep_until(s->outClock);
        const auto start = Clock::now();
        size_t done = 0;
        while (done < out.size()) {
          const size_t piece = out.size() - done < 16 ? out.size() - done : 16;
          sWriteAll(s->master, out.data() + done, piece);
          done += piece;
          // outClock continues from the previous answer when that ended less than kLineIdleGap
          // before start, and otherwise restarts at start. Either way it then advances by this
          // piece's line time.
          s->outClock = (s->outClock + kLineIdleGap > start ? s->outClock : start) + RawPty_LineTime(piece, baud);
          // The worker sleeps between 16-byte pieces but not after the last one, so the next read
          // is not held up.
          if (done < out.size()) std::this_thread::sleep_until(s->outClock);
        }
      } else {
        // Without pacing, the whole answer is written at once.
        sWriteAll(s->master, out.data(), out.size());
      }
    }
  });
  return true;
}

void LpcIspSimulator::Stop() {
  if (!s_->worker.joinable()) return;
  // stopping is set before the wake byte, so the worker sees it whether it is woken or times out.
  s_->stopping = true;
  const char byte = 1;
  if (write(s_->wakeWrite, &byte, 1) < 0) {
    // The worker still ends within one poll period.
  }
  s_->worker.join();
}

void LpcIspSimulator::SetFaults(const LpcIspFaults& faults) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->faults = faults;
}

// Only the protocol state changes; flash, the RAMs, the faults, the logs and the sync speed are
// kept.
void LpcIspSimulator::Reset() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->phase = IspPhase::AutoBaud;
  s_->echo = true;
  s_->unlocked = false;
  s_->synchronised = false;
  s_->prepared = 0;
  s_->line.clear();
}

std::vector<uint8_t> LpcIspSimulator::Flash() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->flash;
}

void LpcIspSimulator::SetFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  // Bytes beyond the end of flash are dropped, and no prepare or erase is needed.
  for (size_t i = 0; i < bytes.size() && address + i < FLASH_SIZE; ++i) s_->flash[address + i] = bytes[i];
}

std::vector<std::string> LpcIspSimulator::Commands() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->commands;
}

std::vector<LpcIspWrite> LpcIspSimulator::Writes() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->writes;
}

std::vector<LpcIspCopy> LpcIspSimulator::Copies() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->copies;
}

bool LpcIspSimulator::Running() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->phase == IspPhase::Running;
}

uint32_t LpcIspSimulator::RunAddress() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->runAddress;
}

uint32_t LpcIspSimulator::SyncBaud() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->syncBaud;
}

bool LpcIspSimulator::Synchronised() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->synchronised;
}

uint64_t LpcIspSimulator::BytesIn() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->bytesIn;
}

uint64_t LpcIspSimulator::BytesOut() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->bytesOut;
}

}  // namespace sim
