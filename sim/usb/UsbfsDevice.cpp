// usbfs requests on an emulated device node, answered on umockdev's worker
// thread (see UsbfsDevice.h for the rules this follows).
#include "sim/usb/UsbfsDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/types.h>
#include <linux/usbdevice_fs.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "sim/usb/UsbDescriptors.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define USBFS_TSAN 1
#endif
#endif

namespace sim {

namespace {

using Device = EmulatedUsbDevice::Impl;
// What umockdev's callbacks get: the device, which may go before a client.
using DeviceRef = std::weak_ptr<Device>;

// Objects handed to umockdev's worker thread through GLib, whose locking
// ThreadSanitizer cannot see; these mark that hand-over for it.
void sPublish(void* object) {
#ifdef USBFS_TSAN
  __tsan_release(object);
#else
  (void)object;
#endif
}
void sReceive(void* object) {
#ifdef USBFS_TSAN
  __tsan_acquire(object);
#else
  (void)object;
#endif
}

constexpr int kUrbStatusIoError = -EPROTO;

// libusb waits for a transfer by polling the device node and reaping. The
// node polls ready while something waits to be reaped; when that is another
// open's request (or the node is a plain file, always ready), a reap that
// finds nothing is held until this long after the client's previous empty
// reap was answered (or until something completes) to keep a waiting host
// from spinning. The host's other requests on the node wait behind it, so
// this is also the latency it adds to a write. The worker thread goes on
// serving the other clients meanwhile.
//
// Counting from the previous answer rather than from the reap keeps a host
// with many devices open fast: its event loop reaps every node in turn each
// time it polls, and a hold per node would make one round cost the hold
// times the number of devices; this way only the first node of a round
// waits, and a round costs one hold however many devices there are.
constexpr gint64 kEmptyReapHoldUs = 2000;

std::shared_ptr<Device> sDevice(gpointer ref) {
  sReceive(ref);
  return static_cast<DeviceRef*>(ref)->lock();
}

// A copy of the client's memory that data's pointer at offset points to;
// null when the pointer is null, the length 0 or the client is gone.
UMockdevIoctlData* sResolve(UMockdevIoctlData* data, size_t offset, size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (error) g_error_free(error);
  return out;
}

usbdevfs_urb* sUrb(const UsbfsUrb& u) { return reinterpret_cast<usbdevfs_urb*>(u.data->data); }

// The request's data buffer; null for none (or when the client is gone).
UMockdevIoctlData* sUrbBuffer(const UsbfsUrb& u) {
  const int length = sUrb(u)->buffer_length;
  if (length <= 0) return nullptr;
  return sResolve(u.data, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(length));
}

// Finishes a request (caller holds lock); the queue takes the reference.
void sComplete(Device& d, UsbfsUrb u, int status, int actual) {
  sUrb(u)->status = status;
  sUrb(u)->actual_length = actual;
  d.completed.push_back(u);
}

// Copies queued bytes into client's pending IN requests (caller holds lock;
// client waits for an answer, so its memory may be read and written).
void sServiceIn(Device& d, UMockdevIoctlClient* client) {
  for (auto it = d.pendingIn.begin(); it != d.pendingIn.end() && !d.toHost.empty();) {
    if (it->client != client) {
      ++it;
      continue;
    }
    UsbfsUrb u = *it;
    it = d.pendingIn.erase(it);
    const size_t n = std::min(d.toHost.size(), static_cast<size_t>(std::max(0, sUrb(u)->buffer_length)));
    if (n == 0) {
      sComplete(d, u, 0, 0);
      continue;
    }
    UMockdevIoctlData* buffer = sUrbBuffer(u);
    if (!buffer) {
      sComplete(d, u, -EFAULT, 0);
      continue;
    }
    std::copy(d.toHost.begin(), d.toHost.begin() + static_cast<std::ptrdiff_t>(n), buffer->data);
    g_object_unref(buffer);
    d.toHost.erase(d.toHost.begin(), d.toHost.begin() + static_cast<std::ptrdiff_t>(n));
    sComplete(d, u, 0, static_cast<int>(n));
  }
}

// Takes client's next finished request (caller holds lock; client waits).
bool sTakeCompleted(Device& d, UMockdevIoctlClient* client, UsbfsUrb* out) {
  sServiceIn(d, client);
  auto it = std::find_if(d.completed.begin(), d.completed.end(),
                         [client](const UsbfsUrb& u) { return u.client == client; });
  if (it == d.completed.end()) return false;
  *out = *it;
  d.completed.erase(it);
  return true;
}

// Answers a reap with a finished request: the reap's argument points to
// where the client wants the request's address.
void sAnswerReap(UMockdevIoctlClient* client, UsbfsUrb u) {
  UMockdevIoctlData* where = sResolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(gpointer));
  if (!where) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
  } else {
    umockdev_ioctl_data_set_ptr(where, 0, u.data);
    g_object_unref(where);
    umockdev_ioctl_client_complete(client, 0, 0);
  }
  g_object_unref(u.data);
}

// --- Held reaps -------------------------------------------------------------

struct WakeSource {
  GSource source;
  DeviceRef* device;
};

gboolean sWakeDispatch(GSource* source, GSourceFunc, gpointer) {
  std::shared_ptr<Device> device = sDevice(reinterpret_cast<WakeSource*>(source)->device);
  if (!device) {
    g_source_set_ready_time(source, -1);
    return G_SOURCE_CONTINUE;
  }
  Device& d = *device;
  std::vector<std::pair<UMockdevIoctlClient*, UsbfsUrb>> answers;
  std::vector<std::pair<UMockdevIoctlClient*, int>> empty;  // client, errno
  {
    std::lock_guard<std::mutex> hold(d.lock);
    const gint64 now = g_get_monotonic_time();
    gint64 next = -1;
    for (auto it = d.heldReaps.begin(); it != d.heldReaps.end();) {
      UsbfsUrb u{};
      if (sTakeCompleted(d, it->client, &u)) {
        answers.emplace_back(it->client, u);
      } else if (!d.plugged || it->deadline <= now) {
        empty.emplace_back(it->client, d.plugged ? EAGAIN : ENODEV);
        d.lastEmptyReap[it->client] = now;
      } else {
        next = next < 0 ? it->deadline : std::min(next, it->deadline);
        ++it;
        continue;
      }
      it = d.heldReaps.erase(it);
    }
    // Under the lock, so that a wake-up from another thread is not lost.
    g_source_set_ready_time(source, next);
    d.UpdateReadiness();
  }
  // Our references go outside the lock: dropping the last one ends the
  // client, which takes the lock.
  for (auto& [client, u] : answers) {
    sAnswerReap(client, u);
    g_object_unref(client);
  }
  for (auto& [client, error] : empty) {
    umockdev_ioctl_client_complete(client, -1, error);
    g_object_unref(client);
  }
  return G_SOURCE_CONTINUE;
}

void sWakeFinalize(GSource* source) {
  auto* wake = reinterpret_cast<WakeSource*>(source);
  sReceive(wake->device);
  delete wake->device;
}

GSourceFuncs sWakeFuncs() {
  GSourceFuncs funcs = {};
  funcs.dispatch = sWakeDispatch;
  funcs.finalize = sWakeFinalize;
  return funcs;
}

// A host blocked in poll reaps again only after something completed, so
// its empty reaps come a round trip apart; one that reaps again at once
// opened the node while it was still a plain file (always ready, a moment
// as the device appears) and would spin: its reap is held instead. Notes
// this empty reap's time (caller holds lock).
constexpr gint64 kRepeatedEmptyReapUs = 100;
bool sRepeatsEmptyReap(Device& d, UMockdevIoctlClient* client) {
  const gint64 now = g_get_monotonic_time();
  auto last = d.lastEmptyReap.find(client);
  const bool repeated = last != d.lastEmptyReap.end() && now - last->second < kRepeatedEmptyReapUs;
  if (!repeated) d.lastEmptyReap[client] = now;
  return repeated;
}

// Holds client's reap until something completes for it or the hold ends
// (caller holds lock; runs on the worker thread, whose context gets the
// source that answers it). False when the reap is to be answered at once:
// the client's previous empty reap was answered a hold ago or more, or there
// is no context of the worker's own to answer it from.
bool sHoldReap(Device& d, UMockdevIoctlClient* client) {
  static GSourceFuncs funcs = sWakeFuncs();
  GMainContext* worker = g_main_context_get_thread_default();
  if (!worker) return false;
  const gint64 now = g_get_monotonic_time();
  auto last = d.lastEmptyReap.find(client);
  const gint64 deadline = last == d.lastEmptyReap.end() ? now : last->second + kEmptyReapHoldUs;
  if (deadline <= now) {
    // The previous empty answer is a hold ago: this one is answered at once.
    d.lastEmptyReap[client] = now;
    return false;
  }
  d.heldReaps.push_back({static_cast<UMockdevIoctlClient*>(g_object_ref(client)), deadline});
  if (!d.wake) {
    d.wake = g_source_new(&funcs, sizeof(WakeSource));
    auto* wake = reinterpret_cast<WakeSource*>(d.wake);
    wake->device = new DeviceRef(d.weak_from_this());
    sPublish(wake->device);
    g_source_attach(d.wake, worker);
  }
  const gint64 ready = g_source_get_ready_time(d.wake);
  if (ready < 0 || deadline < ready) g_source_set_ready_time(d.wake, deadline);
  return true;
}

// --- Requests -----------------------------------------------------------------

// What a request leaves to do once the lock is released.
struct After {
  std::vector<uint8_t> fromHost;
  int claimChange = 0;  // +1 first claim, -1 last release
};

int sClaim(Device& d, UMockdevIoctlClient* client, unsigned number, After* after) {
  auto held = d.claims.find(number);
  if (d.heldElsewhere || (held != d.claims.end() && held->second != client))
    return EBUSY;  // another open of the device holds it
  if (held == d.claims.end()) {
    if (d.claims.empty()) after->claimChange = 1, d.toHost.clear();
    d.claims[number] = client;
  }
  return 0;
}

int sRelease(Device& d, UMockdevIoctlClient* client, unsigned number, After* after) {
  auto held = d.claims.find(number);
  if (held == d.claims.end() || held->second != client) return EINVAL;
  d.claims.erase(held);
  if (d.claims.empty()) after->claimChange = -1;
  return 0;
}

// A bulk or interrupt request needs the endpoint's interface: the kernel
// claims it for the requester when it is free and refuses it as busy when
// another open of the device holds it. Endpoints the descriptors do not
// list are left to the caller.
int sClaimForEndpoint(Device& d, UMockdevIoctlClient* client, uint8_t endpoint, After* after) {
  for (const UsbInterfaceSpec& interface : d.spec.interfaces)
    for (const UsbEndpointSpec& e : interface.endpoints)
      if (e.address == endpoint) return sClaim(d, client, interface.number, after);
  return 0;
}

// Control requests: GET_DESCRIPTOR only; anything else stalls.
int sControl(Device& d, UsbfsUrb u) {
  usbdevfs_urb* urb = sUrb(u);
  UMockdevIoctlData* buffer = urb->buffer_length >= 8 ? sUrbBuffer(u) : nullptr;
  if (!buffer) {
    g_object_unref(u.data);
    return urb->buffer_length >= 8 ? EFAULT : EINVAL;
  }
  uint8_t* setup = buffer->data;
  const uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
  const uint16_t wanted = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
  std::vector<uint8_t> answer;
  if (setup[0] == 0x80 && setup[1] == 0x06) {
    switch (value >> 8) {
      case 1: answer = d.deviceDescriptor; break;
      case 2: answer = d.configDescriptor; break;
      case 3: answer = StringDescriptor(d.spec, static_cast<uint8_t>(value & 0xFF)); break;
      default: break;
    }
  }
  if (answer.empty()) {
    g_object_unref(buffer);
    sComplete(d, u, -EPIPE, 0);
    return 0;
  }
  size_t n = std::min<size_t>(answer.size(), wanted);
  n = std::min<size_t>(n, static_cast<size_t>(urb->buffer_length - 8));
  memcpy(setup + 8, answer.data(), n);
  g_object_unref(buffer);
  sComplete(d, u, 0, static_cast<int>(n));
  return 0;
}

int sSubmit(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg, After* after) {
  if (!d.plugged) return ENODEV;
  UMockdevIoctlData* urbData = sResolve(arg, 0, sizeof(usbdevfs_urb));
  if (!urbData) return EFAULT;
  UsbfsUrb u{urbData, client};  // the queues take this reference
  usbdevfs_urb* urb = sUrb(u);
  urb->status = 0;
  urb->actual_length = 0;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) return sControl(d, u);
  if (const int busy = sClaimForEndpoint(d, client, urb->endpoint, after)) {
    g_object_unref(urbData);
    return busy;
  }
  const bool out = (urb->endpoint & 0x80) == 0;
  uint32_t& stall = out ? d.stallOut : d.stallIn;
  uint32_t& fail = out ? d.failOut : d.failIn;
  if (stall > 0) {
    --stall;
    sComplete(d, u, -EPIPE, 0);
  } else if (fail > 0) {
    --fail;
    sComplete(d, u, kUrbStatusIoError, 0);
  } else if (!out) {
    d.pendingIn.push_back(u);
    sServiceIn(d, client);
  } else {
    size_t take = static_cast<size_t>(std::max(0, urb->buffer_length));
    if (d.limitOut > 0) {
      --d.limitOut;
      take = std::min(take, d.limitOutBytes);
    }
    if (take > 0) {
      UMockdevIoctlData* buffer = sUrbBuffer(u);
      if (!buffer) {
        g_object_unref(urbData);
        return EFAULT;
      }
      after->fromHost.assign(buffer->data, buffer->data + take);
      g_object_unref(buffer);
      d.outSizes.push_back(take);
    }
    sComplete(d, u, 0, static_cast<int>(take));
  }
  return 0;
}

int sDiscard(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const gulong address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
  auto it = std::find_if(d.pendingIn.begin(), d.pendingIn.end(), [&](const UsbfsUrb& u) {
    return u.client == client && u.data->client_addr == address;
  });
  if (it == d.pendingIn.end()) return EINVAL;
  UsbfsUrb u = *it;
  d.pendingIn.erase(it);
  sComplete(d, u, -ENOENT, 0);
  return 0;
}

// One unsigned number the argument points to; false when it cannot be read.
bool sNumber(UMockdevIoctlData* arg, unsigned* out) {
  UMockdevIoctlData* n = sResolve(arg, 0, sizeof(unsigned));
  if (!n) return false;
  *out = *reinterpret_cast<unsigned*>(n->data);
  g_object_unref(n);
  return true;
}

gboolean sHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer ref) {
  std::shared_ptr<Device> device = sDevice(ref);
  if (!device) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  Device& d = *device;
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  After after;
  int error = 0;
  bool held = false;
  UsbfsUrb reaped{};
  EmulatedUsbDevice::HostBytesHandler onBytes;
  EmulatedUsbDevice::HostClaimHandler onClaim;
  {
    std::lock_guard<std::mutex> hold(d.lock);
    onBytes = d.onBytes;
    onClaim = d.onClaim;
    unsigned number = 0;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = sResolve(arg, 0, sizeof(guint32));
        if (!caps) {
          error = EFAULT;
          break;
        }
        *reinterpret_cast<guint32*>(caps->data) =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        g_object_unref(caps);
        break;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
        if (!sNumber(arg, &number))
          error = EFAULT;
        else if (!d.plugged)
          error = ENODEV;
        else if (request == USBDEVFS_CLAIMINTERFACE)
          error = sClaim(d, client, number, &after);
        else
          error = sRelease(d, client, number, &after);
        break;
      case USBDEVFS_CLEAR_HALT:
        if (!sNumber(arg, &number))
          error = EFAULT;
        else
          ++d.clearHalts[static_cast<uint8_t>(number)];
        if (!error && !d.plugged) error = ENODEV;
        break;
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
        if (!d.plugged) error = ENODEV;
        break;
      case USBDEVFS_SUBMITURB:
        error = sSubmit(d, client, arg, &after);
        break;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        if (sTakeCompleted(d, client, &reaped)) break;
        if (!d.plugged) {
          error = ENODEV;
          break;
        }
        ++d.emptyReaps;
        // Nothing to reap for anyone: a host that polls the node now blocks.
        if (!d.readyFds.empty() && !d.Reapable() && !sRepeatsEmptyReap(d, client))
          error = EAGAIN;
        else if (!(held = sHoldReap(d, client)))
          error = EAGAIN;
        break;
      case USBDEVFS_DISCARDURB:
        error = sDiscard(d, client, arg);
        break;
      default:
        return FALSE;  // umockdev answers it (as an unknown request)
    }
    d.UpdateReadiness();
  }
  if (reaped.data)
    sAnswerReap(client, reaped);
  else if (!held)
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
  if (!after.fromHost.empty() && onBytes) onBytes(after.fromHost.data(), after.fromHost.size());
  if (after.claimChange != 0 && onClaim) onClaim(after.claimChange > 0);
  return TRUE;
}

// --- Clients ------------------------------------------------------------------

// A client ended (it closed the node, or its process died): its claims and
// requests go with it. Runs as the client object goes, before its memory can
// be reused by another client.
void sClientGone(gpointer ref, GObject* object) {
  sReceive(ref);
  std::unique_ptr<DeviceRef> owner(static_cast<DeviceRef*>(ref));
  std::shared_ptr<Device> device = owner->lock();
  if (!device) return;
  Device& d = *device;
  auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
  bool released = false;
  EmulatedUsbDevice::HostClaimHandler onClaim;
  {
    std::lock_guard<std::mutex> hold(d.lock);
    onClaim = d.onClaim;
    d.lastEmptyReap.erase(client);
    for (auto it = d.claims.begin(); it != d.claims.end();) {
      if (it->second == client) {
        it = d.claims.erase(it);
        released = d.claims.empty();
      } else {
        ++it;
      }
    }
    for (auto* queue : {&d.pendingIn, &d.completed}) {
      for (auto it = queue->begin(); it != queue->end();) {
        if (it->client == client) {
          g_object_unref(it->data);
          it = queue->erase(it);
        } else {
          ++it;
        }
      }
    }
    d.UpdateReadiness();
  }
  if (released && onClaim) onClaim(false);
}

void sClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer ref) {
  std::shared_ptr<Device> device = sDevice(ref);
  if (!device) return;
  {
    std::lock_guard<std::mutex> hold(device->lock);
    ++device->opens;
  }
  auto* gone = new DeviceRef(device);
  sPublish(gone);
  g_object_weak_ref(G_OBJECT(client), sClientGone, gone);
}

// umockdev reports a client that ends in the middle of a request (its
// process was killed while it waited for an answer) as a critical error,
// though it is an ordinary event here: the client's claims and requests go
// with it all the same. Only that message is kept quiet.
constexpr const char* kClientEndedInRequest = "Destroying IoctlClient with open stream";

void sLogHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (message && strstr(message, kClientEndedInRequest)) return;
  g_log_default_handler(domain, level, message, data);
}

void sFreeDeviceRef(gpointer ref, GClosure*) {
  sReceive(ref);
  delete static_cast<DeviceRef*>(ref);
}

}  // namespace

// --- Device ---------------------------------------------------------------------

EmulatedUsbDevice::Impl::~Impl() {
  for (int fd : readyFds) close(fd);
  if (wake) {
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  for (UsbfsUrb& u : pendingIn) g_object_unref(u.data);
  for (UsbfsUrb& u : completed) g_object_unref(u.data);
  for (UsbfsHeldReap& r : heldReaps) g_object_unref(r.client);
  if (handler) g_object_unref(handler);
}

void EmulatedUsbDevice::Impl::FailPending() {
  while (!pendingIn.empty()) {
    sComplete(*this, pendingIn.front(), -ENODEV, 0);
    pendingIn.pop_front();
  }
  WakeHeldReaps();
}

void EmulatedUsbDevice::Impl::WakeHeldReaps() {
  if (wake && !heldReaps.empty()) g_source_set_ready_time(wake, 0);
}

bool EmulatedUsbDevice::Impl::Reapable() const {
  return !plugged || !completed.empty() || (!toHost.empty() && !pendingIn.empty());
}

namespace {

// One pipe buffer's page: a FIFO full of them polls as not writable, and
// taking one out makes room for a write, which poll reports.
constexpr size_t kSignalPage = 4096;
const char kPageBytes[kSignalPage] = {};

}  // namespace

void EmulatedUsbDevice::Impl::UpdateReadiness() {
  const bool ready = Reapable();
  if (ready == readySignalled) return;
  char page[kSignalPage];
  for (int fd : readyFds) {
    // A FIFO filled with whole pages takes and gives one page at a time.
    const ssize_t n = ready ? read(fd, page, sizeof page) : write(fd, kPageBytes, sizeof kPageBytes);
    (void)n;
  }
  readySignalled = ready;
}

bool EmulatedUsbDevice::Impl::MakeSignalNode() {
  const std::string temporary = nodeFile + ".fifo";
  unlink(temporary.c_str());
  if (mkfifo(temporary.c_str(), 0666) != 0) return false;
  const int fd = open(temporary.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    unlink(temporary.c_str());
    return false;
  }
  // Full: no room for a write until a page is taken out.
  while (write(fd, kPageBytes, sizeof kPageBytes) == static_cast<ssize_t>(sizeof kPageBytes)) {
  }
  if (readySignalled) {
    char page[kSignalPage];
    const ssize_t n = read(fd, page, sizeof page);
    (void)n;
  }
  if (rename(temporary.c_str(), nodeFile.c_str()) != 0) {
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  readyFds.push_back(fd);
  return true;
}

UMockdevIoctlBase* UsbfsHandlerNew(const std::shared_ptr<EmulatedUsbDevice::Impl>& device) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, sLogHandler, nullptr); });
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  const std::pair<const char*, GCallback> signals[] = {
      {"handle-ioctl", G_CALLBACK(sHandleIoctl)},
      {"client-connected", G_CALLBACK(sClientConnected)},
  };
  for (const auto& [name, callback] : signals) {
    auto* ref = new DeviceRef(device);
    sPublish(ref);
    g_signal_connect_data(handler, name, callback, ref, sFreeDeviceRef, GConnectFlags(0));
  }
  return handler;
}

}  // namespace sim
