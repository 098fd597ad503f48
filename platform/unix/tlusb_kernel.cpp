// tlusb layer, kernel path: the maker's kernel driver presents each module as
// a character device "/dev/tessaline.%08X". One-byte reads return the next
// byte, 0 bytes, or fail with EFAULT when nothing is waiting; writes take the
// bytes of a packet. The driver buffers, so there is no receive buffer and no
// error tolerance here. An eventfd beside the node lets tlusb_interrupt end
// the reader's wait at once.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

#include "common/aFile.h"
#include "platform/unix/tlusb_driver.h"

namespace {

constexpr const char* kDefaultNodePrefix = "/dev/tessaline.";
std::mutex _prefixLock;
std::string _nodePrefix = kDefaultNodePrefix;

std::string sNodePath(const char* serialText) {
  std::lock_guard<std::mutex> hold(_prefixLock);
  return _nodePrefix + serialText;
}

bool sKernelRecord(const tlusb_device* device) { return device->path == &tlusb_kernel_path; }

}  // namespace

void tlusb_set_kernel_node_prefix(const char* prefix) {
  std::lock_guard<std::mutex> hold(_prefixLock);
  _nodePrefix = prefix ? prefix : kDefaultNodePrefix;
}

bool tlusb_is_kernel_driver_installed(uint32_t serialNumber) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serialNumber);
  return aFile_Exists(sNodePath(text).c_str());
}

aErr tlusb_open_tessaline_kernel_device(tlusb_device* device, const char* serial) {
  if (!device || !serial) return aErrParam;
  if (!sKernelRecord(device)) return aErrMode;
  strncpy(device->serialString, serial, sizeof device->serialString - 1);
  int fd = open(sNodePath(serial).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
  if (fd == 0) {
    // fd 0 means "none" in the record; move the node off it.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    if (moved < 0) return aErrIO;
    fd = moved;
  }
  // The interrupt's descriptor; without one a wait is merely not
  // interruptible (it still ends after its time-out).
  if (device->wakeFd < 0) device->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  device->fd = fd;
  return aErrNone;
}

aErr tlusb_interrupt_kernel_device(tlusb_device* device, bool on) {
  if (!device) return aErrParam;
  if (!sKernelRecord(device)) return aErrMode;
  device->interrupted = on;
  if (device->wakeFd < 0) return aErrNone;
  if (on) {
    const uint64_t one = 1;
    if (write(device->wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) return aErrIO;
  } else {
    uint64_t count = 0;
    if (read(device->wakeFd, &count, sizeof count) < 0 && errno != EAGAIN) return aErrIO;
  }
  return aErrNone;
}

aErr tlusb_get_from_kernel_device(tlusb_device* device, uint8_t* pData) {
  if (!device || !pData) return aErrParam;
  if (!sKernelRecord(device) || device->fd == 0) return aErrMode;
  const ssize_t n = read(device->fd, pData, 1);
  if (n == 1) return aErrNone;
  if (n == 0) return aErrNotReady;
  return errno == EFAULT ? aErrNotReady : aErrIO;
}

aErr tlusb_write_to_kernel_device(tlusb_device* device, const uint8_t* data, uint32_t length) {
  if (!device || (!data && length)) return aErrParam;
  if (!sKernelRecord(device) || device->fd == 0) return aErrMode;
  uint32_t written = 0;
  for (int calls = 0; written < length && calls < TLUSB_KERNEL_WRITE_MAX_CALLS; ++calls) {
    const ssize_t n = write(device->fd, data + written, length - written);
    if (n < 0) return aErrIO;
    written += static_cast<uint32_t>(n);
  }
  return written < length ? aErrIO : aErrNone;
}

aErr tlusb_wait_for_kernel_input(tlusb_device* device, uint32_t timeoutMs) {
  if (!device) return aErrParam;
  if (!sKernelRecord(device) || device->fd <= 0) return aErrMode;
  if (device->interrupted) return aErrTimeout;
  pollfd p[2] = {{device->fd, POLLIN, 0}, {device->wakeFd, POLLIN, 0}};
  const int r = poll(p, device->wakeFd >= 0 ? 2 : 1, static_cast<int>(timeoutMs));
  if (r < 0) return errno == EINTR ? aErrTimeout : aErrIO;
  // Input, or an error that the next read reports.
  if (p[0].revents) return aErrNone;
  return aErrTimeout;
}

aErr tlusb_close_tessaline_kernel_device(tlusb_device* device) {
  if (!device) return aErrParam;
  if (!sKernelRecord(device)) return aErrMode;
  if (device->fd <= 0) return aErrNone;
  if (close(device->fd) != 0) return aErrCancel;
  device->fd = 0;
  if (device->wakeFd >= 0) close(device->wakeFd);
  device->wakeFd = -1;
  device->state = TLUSB_STATE_CLOSED;
  return aErrNone;
}

const tlusb_path tlusb_kernel_path = {
    nullptr,
    tlusb_open_tessaline_kernel_device,
    tlusb_write_to_kernel_device,
    tlusb_get_from_kernel_device,
    tlusb_wait_for_kernel_input,
    tlusb_interrupt_kernel_device,
    tlusb_close_tessaline_kernel_device,
};
