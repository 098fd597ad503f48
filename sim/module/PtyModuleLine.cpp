/*
 * Connects a VirtualModule to a pseudo-terminal so that a host program can talk to it as if over a
 * serial line. Start opens the pty and an eventfd, caps the module's payload, installs Send as the
 * module's sink and OnEvent as its link-event handler, and then starts an I/O thread that runs
 * Run. Outgoing packets get a CRC8 byte, are COBS-encoded and end with a zero byte. Incoming bytes
 * are gathered into frames, decoded, checked, counted and passed to the module. Stop clears the
 * callbacks, wakes and joins the thread, and only then closes the descriptors.
 */
#include "sim/module/PtyModuleLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/module/VirtualModule.h"
#include "sim/module/WireCodec.h"
#include "sim/pty/RawPty.h"

namespace sim {

namespace {

// Poll timeout, so the I/O thread re-checks stop at least once a second even without a wake.
constexpr int kPollMs = 1000;
constexpr int kWriteWaitMs = 1000;
// Given to the module in Start; Send drops any encoded frame longer than 32 bytes.
constexpr uint8_t kSerialMaxPayload = 27;

}  // namespace

struct PtyModuleLine::Impl {
  VirtualModule& module;
  int master = -1;
  // Holding the slave open ourselves stops the master from seeing a hang-up when an outside
  // program closes the terminal.
  int slave = -1;  // our own hold on the terminal side
  int wakeFd = -1;
  std::string path;
  std::thread io;

  mutable std::mutex mu;  // guards the counters, the fault and stop
  bool stop = false;
  // Set by CorruptNextFrame and cleared by the next Send that finds the line open, which flips
  // that frame's CRC byte.
  bool corruptNext = false;
  uint32_t framesIn = 0;
  uint32_t badFrames = 0;
  uint32_t framesOut = 0;

  explicit Impl(VirtualModule& m) : module(m) {}

  // The callbacks reach this through a shared_ptr to Impl, so Impl stays alive while the module
  // still holds them.
  void Send(const uint8_t* packet, size_t length) {
    std::vector<uint8_t> raw(packet, packet + length);
    // The CRC covers only the packet bytes and is appended before encoding, so the receiver checks
    // it after COBS decoding.
    raw.push_back(Crc8(packet, length));
    {
      std::lock_guard<std::mutex> lk(mu);
      // After Stop the packet is dropped without being counted, and a pending corruption stays
      // pending.
      if (master < 0) return;
      if (corruptNext) {
        raw.back() ^= 0x5A;
        corruptNext = false;
      }
    }
    std::vector<uint8_t> frame = CobsEncode(raw.data(), raw.size());
    frame.push_back(0);
    // An oversized frame is dropped without being counted, even if it already used up a pending
    // corruption.
    if (frame.size() > 32) return;  // cannot travel on a serial link
    // The lock is held for the whole write, so frames from different threads never interleave and
    // Stop cannot close master in the middle of one.
    std::lock_guard<std::mutex> lk(mu);
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t r = write(master, frame.data() + done, frame.size() - done);
      if (r > 0) {
        done += size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      // If the descriptor is non-blocking, wait for room; on a timeout the rest of the frame is
      // abandoned.
      if (r < 0 && errno == EAGAIN) {
        pollfd pfd{master, POLLOUT, 0};
        if (poll(&pfd, 1, kWriteWaitMs) <= 0) return;  // nobody reads: drop
        continue;
      }
      // A zero write or any other error abandons the frame, and framesOut is not incremented.
      return;
    }
    ++framesOut;
  }

  void OnEvent(LinkEvent event) {
    // A serial line has no connection to drop; a restarting module is just
    // silent on it and starts a fresh session when it is back.
    if (event == LinkEvent::Leave) module.HostDetached();
    // Drop is ignored here; only Leave and Return reach the module.
    if (event == LinkEvent::Return) module.HostAttached();
  }

  void Run() {
    // Take reports through tooLong when a frame went past the collector's limit.
    FrameCollector collector(31);
    uint8_t buf[512];
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stop) return;
      }
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {master, POLLIN, 0}};
      int r = poll(fds, 2, kPollMs);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      // The eventfd is never drained, but stop is set before the wake is written, so the next pass
      // of the loop returns.
      if (fds[0].revents & POLLIN) continue;  // stop is checked at the top
      if (!(fds[1].revents & POLLIN)) continue;
      ssize_t got = read(master, buf, sizeof buf);
      if (got <= 0) continue;
      for (ssize_t i = 0; i < got; ++i) {
        // Push returns true once a whole frame is buffered; any other byte just accumulates.
        if (!collector.Push(buf[i])) continue;
        bool tooLong = false;
        std::vector<uint8_t> encoded = collector.Take(&tooLong);
        std::vector<uint8_t> decoded;
        size_t packetLength = 0;
        // A frame is good only if it is within the length limit, decodes as COBS and passes
        // CheckFrame, which also gives the length of the packet without its check byte.
        bool ok = !tooLong && CobsDecode(encoded.data(), encoded.size(), &decoded) &&
                  CheckFrame(decoded, &packetLength);
        {
          std::lock_guard<std::mutex> lk(mu);
          if (ok) {
            ++framesIn;
          } else {
            ++badFrames;
          }
        }
        // Delivered outside the lock because the module may answer at once through Send, which
        // takes the same non-recursive mutex.
        if (ok) module.FromHostPacket(decoded.data(), packetLength);
      }
    }
  }
};

PtyModuleLine::PtyModuleLine(VirtualModule& module) : impl_(std::make_shared<Impl>(module)) {}

PtyModuleLine::~PtyModuleLine() { Stop(); }

bool PtyModuleLine::Start(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  Impl& d = *impl_;
  // A second Start while the thread runs does nothing and reports success.
  if (d.io.joinable()) return true;
  sim::RawPty pty;
  if (!sim::RawPty_Open(&pty, true, error)) return false;
  d.master = pty.master;
  d.slave = pty.slave;
  d.path = pty.path;
  d.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On failure the pty descriptors are closed and reset to -1, so a later Start begins clean.
  if (d.wakeFd < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    close(d.master);
    close(d.slave);
    d.master = d.slave = -1;
    return false;
  }
  std::shared_ptr<Impl> self = impl_;
  d.module.SetMaxPayload(kSerialMaxPayload);
  d.module.SetSink([self](const uint8_t* p, size_t n) { self->Send(p, n); });
  d.module.SetLinkEventHandler([self](LinkEvent e) { self->OnEvent(e); });
  // A serial line has no connect event, so the module is told the host is attached as soon as the
  // line exists.
  d.module.HostAttached();
  d.stop = false;
  d.io = std::thread([self] { self->Run(); });
  return true;
}

void PtyModuleLine::Stop() {
  Impl& d = *impl_;
  if (!d.io.joinable()) return;
  // The callbacks are cleared first, so neither HostDetached nor a late reply reaches Send or
  // OnEvent after this point.
  d.module.SetSink(nullptr);
  d.module.SetLinkEventHandler(nullptr);
  d.module.HostDetached();
  {
    std::lock_guard<std::mutex> lk(d.mu);
    d.stop = true;
    uint64_t one = 1;
    ssize_t r = write(d.wakeFd, &one, sizeof one);
    (void)r;
  }
  d.io.join();
  // Closing under the lock waits for any Send in progress; later Sends see master < 0 and return.
  std::lock_guard<std::mutex> lk(d.mu);
  close(d.master);
  close(d.slave);
  close(d.wakeFd);
  d.master = d.slave = d.wakeFd = -1;
}

const std::string& PtyModuleLine::Path() const { return impl_->path; }

uint32_t PtyModuleLine::FramesIn() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->framesIn;
}

uint32_t PtyModuleLine::BadFrames() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->badFrames;
}

uint32_t PtyModuleLine::FramesOut() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->framesOut;
}

// Only the next frame that is actually sent is affected; the flag stays set until then.
void PtyModuleLine::CorruptNextFrame() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->corruptNext = true;
}

}  // namespace sim
