// tlusb layer: records, the shared libusb context, the libusb path and the
// dispatch by path. The kernel path lives in tlusb_kernel.cpp.
#include "platform/unix/tlusb_driver.h"

#include <libusb.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define TLUSB_TSAN 1
#endif
#endif
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/aTime.h"
#include "platform/unix/Log.h"

// The reader's IN transfer. Its end is signalled through completed, which
// libusb's event handling (on whichever thread runs it) sets in the callback
// and the reader passes to libusb_handle_events_timeout_completed. A transfer
// that cannot be reclaimed at close is left to libusb together with this
// block, so nothing it may still touch is freed.
struct tlusb_in_transfer {
  libusb_transfer* transfer = nullptr;
  int completed = 0;  // set by the callback; read with atomic loads
  bool inFlight = false;  // submitted and its end not yet seen; under the record's lock
  uint8_t buffer[TLUSB_RX_BUFFER_SIZE];  // copied to rxBuffer once the transfer ended
};

namespace {

libusb_context* _libusbContext = nullptr;
std::mutex _libusbContextLock;

// What this process learnt about the modules on the bus (in the walks of
// opens, and from enumerations through tlusb_note_serial): the serial text
// by bus and device address. An open walks the bus and reads the serial
// string of every module until it finds its own; a module known to be
// another one is passed by without opening it again, and one known to be
// the wanted one is tried first, without waiting for other walks. On a rack
// that turns a walk per link into one open rather than one per module, and a
// module linked here is not opened a second time (which disturbs its link's
// transfers on some USB emulations). A device that is replugged gets a new
// address; releasing the libusb context forgets everything.
struct KnownModule {
  uint8_t bus;
  uint8_t address;
  std::string serial;
};
std::mutex _walkLock;  // one walk at a time, so a module is known before the next walk
std::mutex _knownLock;
std::vector<KnownModule> _known;  // under _knownLock

KnownModule* sKnownLocked(uint8_t bus, uint8_t address) {
  for (KnownModule& k : _known)
    if (k.bus == bus && k.address == address) return &k;
  return nullptr;
}

// Whether the device is known to be a module with that serial text (1), with
// another one (0), or not known (-1).
int sKnownSerial(libusb_device* device, const char* serial) {
  std::lock_guard<std::mutex> hold(_knownLock);
  const KnownModule* k =
      sKnownLocked(libusb_get_bus_number(device), libusb_get_device_address(device));
  return k ? k->serial == serial : -1;
}

bool sKnownOther(libusb_device* device, const char* serial) {
  return sKnownSerial(device, serial) == 0;
}

bool sKnownAs(libusb_device* device, const char* serial) {
  return sKnownSerial(device, serial) == 1;
}

void sNoteModule(libusb_device* device, const char* serial) {
  const uint8_t bus = libusb_get_bus_number(device);
  const uint8_t address = libusb_get_device_address(device);
  std::lock_guard<std::mutex> hold(_knownLock);
  KnownModule* k = sKnownLocked(bus, address);
  if (!k) {
    _known.push_back({bus, address, serial});
  } else {
    k->serial = serial;
  }
}

// Tries to initialise libusb, and the pause between them.
constexpr int kInitTries = 3;
constexpr uint32_t kInitRetryMs = 50;

// A pause when a read came back early, so that an idle link reader sleeps.
constexpr uint32_t kEarlyReadPauseMs = 50;
// How long close waits for a cancelled transfer to end.
constexpr uint32_t kCancelWaitMs = 1000;
// Longest single round of event handling, so that a slow event handler in
// another thread cannot stretch a wait much past its deadline.
constexpr uint32_t kEventSliceMs = 100;

// libusb hands a submitted transfer to whichever thread handles events
// next, through its own locking, which ThreadSanitizer cannot see (libusb is
// not instrumented): the submit publishes the transfer and its completion
// callback receives it.
void sPublishTransfer(libusb_transfer* transfer) {
#ifdef TLUSB_TSAN
  __tsan_release(transfer);
#else
  (void)transfer;
#endif
}
void sReceiveTransfer(libusb_transfer* transfer) {
#ifdef TLUSB_TSAN
  __tsan_acquire(transfer);
#else
  (void)transfer;
#endif
}

void LIBUSB_CALL sInTransferDone(libusb_transfer* transfer) {
  sReceiveTransfer(transfer);
  auto* in = static_cast<tlusb_in_transfer*>(transfer->user_data);
  __atomic_store_n(&in->completed, 1, __ATOMIC_RELEASE);
}

bool sInCompleted(tlusb_in_transfer* in) {
  return __atomic_load_n(&in->completed, __ATOMIC_ACQUIRE) != 0;
}

// Handles libusb's events until the transfer has ended or deadlineMs (on the
// aTime clock) has passed. True when it ended.
bool sAwaitInTransfer(tlusb_in_transfer* in, uint64_t deadlineMs) {
  libusb_context* context = Tessaline_libusb_context();
  while (!sInCompleted(in)) {
    const uint64_t now = aTime_GetMSTicks();
    if (!context || now >= deadlineMs) break;
    uint64_t slice = deadlineMs - now;
    if (slice > kEventSliceMs) slice = kEventSliceMs;
    timeval tv = {0, static_cast<suseconds_t>(slice * 1000)};
    libusb_handle_events_timeout_completed(context, &tv, &in->completed);
  }
  return sInCompleted(in);
}

// Cancels the record's IN transfer when it is in flight and waits for its
// end. True when no transfer is left in flight.
bool sReclaimInTransfer(tlusb_device* device) {
  tlusb_in_transfer* in = device->rxTransfer;
  if (!in) return true;
  {
    std::lock_guard<std::mutex> hold(device->lock);
    if (!in->inFlight) return true;
    libusb_cancel_transfer(in->transfer);
  }
  if (!sAwaitInTransfer(in, aTime_GetMSTicks() + kCancelWaitMs)) return false;
  std::lock_guard<std::mutex> hold(device->lock);
  in->inFlight = false;
  return true;
}

// Frees the IN transfer, or leaves it to libusb when it could not be
// reclaimed (freeing memory that a transfer in flight uses would corrupt it).
void sReleaseInTransfer(tlusb_device* device) {
  tlusb_in_transfer* in = device->rxTransfer;
  if (!in) return;
  device->rxTransfer = nullptr;
  if (!sReclaimInTransfer(device)) {
    Log::log(DEBUG_Network, "USB %s: a read transfer did not end; left to libusb\n",
             device->serialString);
    return;
  }
  libusb_free_transfer(in->transfer);
  delete in;
}

bool sIsHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Whether a transfer may run in the device's current state: aErrNone when it
// is ready, aErrConnection once closed, aErrNotReady while still opening,
// aErrIO once failed.
aErr sTransferGate(const tlusb_device* device) {
  switch (device->state.load()) {
    case TLUSB_STATE_READY:
      return aErrNone;
    case TLUSB_STATE_CLOSED:
      return aErrConnection;
    case TLUSB_STATE_CREATED:
    case TLUSB_STATE_OPENED:
      return aErrNotReady;
    default:
      return aErrIO;
  }
}

}  // namespace

// --- Shared context -------------------------------------------------------

libusb_context* Tessaline_libusb_context(void) {
  std::lock_guard<std::mutex> hold(_libusbContextLock);
  if (!_libusbContext) {
    libusb_context* context = nullptr;
    int r = LIBUSB_ERROR_OTHER;
    // Starting libusb's hot-plug monitor can fail for a moment while other
    // processes start theirs (seen with several updaters started at once);
    // a few tries, kInitRetryMs apart, ride that out.
    for (int attempt = 0; attempt < kInitTries; ++attempt) {
      if (attempt > 0) aTime_MSSleep(kInitRetryMs);
      r = libusb_init(&context);
      if (r == 0) break;
      Log::log(DEBUG_Network, "USB: libusb cannot be initialised: %s\n", libusb_error_name(r));
    }
    // Without a context every libusb call would act on libusb's default
    // context instead; report no context so that callers fail cleanly.
    if (r != 0) return nullptr;
    _libusbContext = context;
  }
  return _libusbContext;
}

void Tessaline_libusb_init(void) { (void)Tessaline_libusb_context(); }

void Tessaline_libusb_exit(void) {
  std::lock_guard<std::mutex> hold(_libusbContextLock);
  if (_libusbContext) libusb_exit(_libusbContext);
  _libusbContext = nullptr;
  std::lock_guard<std::mutex> known(_knownLock);
  _known.clear();
}

// --- Records --------------------------------------------------------------

aErr tlusb_destroy(tlusb_device** pDevice) {
  if (!pDevice || !*pDevice) return aErrParam;
  std::unique_ptr<tlusb_device> device(*pDevice);
  *pDevice = nullptr;
  sReleaseInTransfer(device.get());
  if (device->handle) {
      libusb_close(device->handle);
  }
  device->handle = nullptr;
  if (device->wakeFd >= 0) close(device->wakeFd);
  device->wakeFd = -1;
  return aErrNone;
}

void tlusb_note_serial(libusb_device* device, const char* serial) {
  if (device && serial) sNoteModule(device, serial);
}

bool tlusb_is_serial_text(const char* text) {
  if (!text) return false;
  for (int i = 0; i < 8; ++i)
    if (!sIsHexUpper(text[i])) return false;
  return text[8] == '\0';
}

bool is_tessaline_device(libusb_device* device) {
  libusb_device_descriptor descriptor;
  if (!device || libusb_get_device_descriptor(device, &descriptor) != 0) return false;
  return descriptor.idVendor == TLUSB_VENDOR_ID && (descriptor.idProduct & 0x8000) == 0;
}

// --- libusb path: setup, interrupt, wait ----------------------------------

static bool sLibusbRecord(const tlusb_device* device) {
  return device->path == &tlusb_libusb_path;
}

static void sSetupUSBlibDevice(tlusb_device* device) {
  Tessaline_libusb_init();
  device->rxNext = device->rxBuffer;
}

static aErr sInterruptUSBlibDevice(tlusb_device* device, bool on) {
  std::lock_guard<std::mutex> hold(device->lock);
  device->interrupted = on;
  if (on) {
    if (device->rxTransfer && device->rxTransfer->inFlight)
      libusb_cancel_transfer(device->rxTransfer->transfer);
    device->wake.notify_all();
  }
  return aErrNone;
}

// A libusb read blocks by itself; only a read that came back early pauses.
static aErr sWaitForUSBlibInput(tlusb_device* device, uint32_t timeoutMs) {
  if (device->rxAvail > 0 || device->rxLastWaited) return aErrNone;
  // A pause that an interrupt ends at once.
  const uint32_t pause = timeoutMs < kEarlyReadPauseMs ? timeoutMs : kEarlyReadPauseMs;
  std::unique_lock<std::mutex> hold(device->lock);
  device->wake.wait_for(hold, std::chrono::milliseconds(pause),
                        [device] { return device->interrupted.load(); });
  return aErrTimeout;
}

// --- Error tolerance --------------------------------------------------------

aErr _handleErrorTolerance(tlusb_device* device, aErr result, bool isWrite) {
  std::lock_guard<std::mutex> hold(device->lock);
  if (result != aErrIO) {
    // A transfer that began before the other direction failed the record
    // may still finish well; the record stays failed with its count.
    if (device->state != TLUSB_STATE_FAILED) device->errorCount = 0;
    return result;
  }
  const uint8_t before = device->errorCount;
  if (device->errorCount < UINT8_MAX) ++device->errorCount;
  if (before < TLUSB_ABSORBED_FAILURES) return isWrite ? aErrNone : aErrNotReady;
  if (device->state != TLUSB_STATE_FAILED)
    Log::log(DEBUG_Network, "USB %s: too many transfer failures, link failed\n",
             device->serialString);
  device->state = TLUSB_STATE_FAILED;
  return aErrIO;
}

// --- libusb path ------------------------------------------------------------

int find_usb_endpoints(tlusb_device* device) {
  if (!device || !device->handle) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_device* usbDevice = libusb_get_device(device->handle);
  libusb_config_descriptor* config = nullptr;
  const int r = libusb_get_config_descriptor(usbDevice, 0, &config);
  if (r != 0) return r;
  bool haveIn = false, haveOut = false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      if (alt.bInterfaceClass != TLUSB_LINK_CLASS || alt.bInterfaceSubClass != TLUSB_LINK_SUBCLASS ||
          alt.bInterfaceProtocol != TLUSB_LINK_PROTOCOL)
        continue;
      device->interfaceNumber = alt.bInterfaceNumber;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if (!(ep.bmAttributes & 0x02)) continue;  // bulk or interrupt only
        if (ep.bEndpointAddress & 0x80) {
          device->inEndpoint = ep.bEndpointAddress;
          haveIn = true;
        } else {
          device->outEndpoint = ep.bEndpointAddress;
          haveOut = true;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  if (!haveIn || !haveOut) return LIBUSB_ERROR_NO_DEVICE;
  const int inSize = libusb_get_max_packet_size(usbDevice, device->inEndpoint);
  const int outSize = libusb_get_max_packet_size(usbDevice, device->outEndpoint);
  if (inSize < 0) return inSize;
  if (outSize < 0) return outSize;
  // A zero packet size would make every write chunk empty and never finish.
  if (inSize == 0 || outSize == 0) return LIBUSB_ERROR_NOT_FOUND;
  device->inMaxPacket = static_cast<uint16_t>(inSize);
  device->outMaxPacket = static_cast<uint16_t>(outSize);
  return 0;
}

// A new IN transfer for the record's endpoint, or NULL when out of memory.
static tlusb_in_transfer* sCreateInTransfer(tlusb_device* device) {
  std::unique_ptr<tlusb_in_transfer> in(new (std::nothrow) tlusb_in_transfer);
  if (!in) return nullptr;
  in->transfer = libusb_alloc_transfer(0);
  if (!in->transfer) return nullptr;
  libusb_fill_bulk_transfer(in->transfer, device->handle, device->inEndpoint, in->buffer,
                            TLUSB_RX_BUFFER_SIZE, sInTransferDone, in.get(),
                            TLUSB_READ_TIMEOUT_MS);
  return in.release();
}

// Tries one device of the bus for the module with the wanted serial text:
// false when it is another device (the walk goes on); true when it is the
// module, with *result the outcome of opening it (the walk ends).
// True when the device sits where the record asks for (or it asks for no
// particular place).
static bool sAtPlace(const tlusb_device* device, libusb_device* usb) {
  if (device->placeCount == 0) return true;
  uint8_t ports[7];
  const int count = libusb_get_port_numbers(usb, ports, sizeof ports);
  return libusb_get_bus_number(usb) == device->placeBus && count == device->placeCount &&
         memcmp(ports, device->placePorts, device->placeCount) == 0;
}

static bool sTryDevice(tlusb_device* device, libusb_device* usb, const char* serial, aErr* result) {
  if (!sAtPlace(device, usb)) return false;
  libusb_device_handle* handle = nullptr;
  if (libusb_open(usb, &handle) != 0) return false;
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(usb, &descriptor) != 0) {
    libusb_close(handle);
    return false;
  }
  unsigned char text[TLUSB_SERIAL_STRING_SIZE] = {};
  const int n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                   sizeof text - 1);
  if (n >= 0) sNoteModule(usb, reinterpret_cast<const char*>(text));
  if (n < 0 || strcmp(reinterpret_cast<const char*>(text), serial) != 0) {
    libusb_close(handle);
    return false;
  }

  strncpy(device->serialString, serial, sizeof device->serialString - 1);
  device->handle = handle;
  device->state = TLUSB_STATE_OPENED;
  const int found = find_usb_endpoints(device);
  if (found != 0) {
    Log::log(DEBUG_Network, "USB %s: no link interface: %s\n", serial, libusb_error_name(found));
    device->state = TLUSB_STATE_CLOSED;
    libusb_close(handle);
    device->handle = nullptr;
    *result = aErrConfiguration;
    return true;
  }
  const int claimed = libusb_claim_interface(handle, device->interfaceNumber);
  tlusb_in_transfer* in = claimed == 0 ? sCreateInTransfer(device) : nullptr;
  if (in) {
    std::lock_guard<std::mutex> hold(device->lock);
    device->rxTransfer = in;
    device->state = TLUSB_STATE_READY;
    device->errorCount = 0;
    *result = aErrNone;
    return true;
  }
  if (claimed == 0) {
    libusb_release_interface(handle, device->interfaceNumber);
    *result = aErrMemory;
  } else {
    Log::log(DEBUG_Network, "USB %s: interface %u cannot be claimed: %s\n", serial,
             device->interfaceNumber, libusb_error_name(claimed));
    switch (claimed) {
      case LIBUSB_ERROR_BUSY:
      case LIBUSB_ERROR_NO_DEVICE:
        *result = aErrBusy;
        break;
      case LIBUSB_ERROR_ACCESS:
        *result = aErrPermission;
        break;
      default:
        *result = aErrUnknown;
        break;
    }
  }
  device->state = TLUSB_STATE_CLOSED;
  libusb_close(handle);
  device->handle = nullptr;
  return true;
}

aErr tlusb_open_tessaline_USBlib_device(tlusb_device* device, const char* serial) {
  if (!device || !serial) return aErrParam;
  if (!sLibusbRecord(device)) return aErrMode;
  if (device->state == 0) return aErrResource;
  libusb_context* context = Tessaline_libusb_context();
  if (!context) return aErrInitialization;

  aErr result = aErrNotFound;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  // A module already known by its serial text is tried first, alongside
  // other opens; only a walk that must learn serials takes its turn.
  bool done = false;
  for (ssize_t i = 0; i < count && !done; ++i)
    if (is_tessaline_device(list[i]) && sKnownAs(list[i], serial))
      done = sTryDevice(device, list[i], serial, &result);
  if (!done) {
    std::lock_guard<std::mutex> walk(_walkLock);
    for (ssize_t i = 0; i < count && !done; ++i)
      if (is_tessaline_device(list[i]) && !sKnownOther(list[i], serial))
        done = sTryDevice(device, list[i], serial, &result);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  return result;
}

// One refill of the receive buffer by the IN transfer: submits it unless it
// is still in flight from an earlier read, and waits up to the read timeout
// for its end. aErrNone with rxAvail set (possibly 0), aErrNotReady when
// nothing came, aErrIO on a failed transfer.
static aErr sRefill(tlusb_device* device) {
  tlusb_in_transfer* in = device->rxTransfer;
  if (!in) return aErrIO;
  {
    std::lock_guard<std::mutex> hold(device->lock);
    if (!in->inFlight) {
      if (device->interrupted) return aErrNotReady;
      __atomic_store_n(&in->completed, 0, __ATOMIC_RELAXED);
      sPublishTransfer(in->transfer);
      const int r = libusb_submit_transfer(in->transfer);
      if (r != 0) {
        Log::log(DEBUG_Network, "USB %s: read transfer not submitted: %s\n",
                 device->serialString, libusb_error_name(r));
        return aErrIO;
      }
      in->inFlight = true;
    }
  }
  // libusb ends the transfer after the read timeout; the margin only guards
  // against an event handler that never comes back.
  const uint64_t deadline = aTime_GetMSTicks() + TLUSB_READ_TIMEOUT_MS + kEventSliceMs;
  if (!sAwaitInTransfer(in, deadline)) {
    device->rxLastWaited = true;
    return aErrNotReady;  // still in flight: the next read goes on waiting for it
  }
  {
    std::lock_guard<std::mutex> hold(device->lock);
    in->inFlight = false;
  }
  const int received = in->transfer->actual_length;
  switch (in->transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
      if (received > 0) break;
      device->rxLastWaited = true;
      return aErrNotReady;
    case LIBUSB_TRANSFER_CANCELLED:
      device->rxLastWaited = true;  // interrupted: no pause wanted either
      if (received > 0) break;
      return aErrNotReady;
    case LIBUSB_TRANSFER_STALL:
      libusb_clear_halt(device->handle, device->inEndpoint);
      return aErrNotReady;
    default:
      return aErrIO;
  }
  memcpy(device->rxBuffer, in->buffer, static_cast<size_t>(received));
  device->rxNext = device->rxBuffer;
  device->rxAvail = static_cast<uint32_t>(received);
  return aErrNone;
}

aErr tlusb_get_from_USBlib_device(tlusb_device* device, uint8_t* pData) {
  if (!device || !pData) return aErrParam;
  if (!sLibusbRecord(device)) return aErrMode;
  aErr result = aErrNone;
  if (device->rxAvail == 0) {
    device->rxLastWaited = false;
    result = sTransferGate(device);
    if (result == aErrNone) result = sRefill(device);
  }
  if (device->rxAvail > 0) {
    *pData = *device->rxNext++;
    --device->rxAvail;
    result = aErrNone;
  } else if (result == aErrNone) {
    result = aErrNotReady;  // an empty transfer delivers nothing
  }
  return _handleErrorTolerance(device, result, false);
}

aErr tlusb_write_to_USBlib_device(tlusb_device* device, const uint8_t* data, uint32_t length) {
  if (!device || (!data && length)) return aErrParam;
  if (!sLibusbRecord(device)) return aErrMode;
  aErr result = sTransferGate(device);
  if (result == aErrNone) {
    uint32_t sent = 0;
    uint32_t failures = 0;
    while (sent < length && failures < TLUSB_WRITE_MAX_FAILURES) {
      uint32_t chunk = length - sent;
      if (chunk > device->outMaxPacket) chunk = device->outMaxPacket;
      // Some module firmware drops a transfer of exactly 512 bytes.
      if (chunk == 512) chunk = 511;
      int done = 0;
      const int r = libusb_bulk_transfer(device->handle, device->outEndpoint,
                                         const_cast<uint8_t*>(data + sent), static_cast<int>(chunk),
                                         &done, TLUSB_WRITE_TIMEOUT_MS);
      // Bytes that went out are never sent twice, even when the transfer as a
      // whole timed out.
      if (done > 0) sent += static_cast<uint32_t>(done);
      if (r == 0 && done > 0) continue;
      ++failures;
      if (r == LIBUSB_ERROR_PIPE && libusb_clear_halt(device->handle, device->outEndpoint) != 0)
        result = aErrIO;
    }
    if (sent < length) {
      Log::log(DEBUG_Network, "USB %s: %u of %u bytes not sent\n", device->serialString,
               length - sent, length);
      result = aErrWrite;
    }
  }
  return _handleErrorTolerance(device, result, true);
}

aErr tlusb_close_tessaline_USBlib_device(tlusb_device* device) {
  if (!device) return aErrParam;
  if (!sLibusbRecord(device) || !device->handle) return aErrMode;
  sReleaseInTransfer(device);
  libusb_release_interface(device->handle, device->interfaceNumber);
  libusb_close(device->handle);
  device->handle = nullptr;
  device->inEndpoint = 0;
  device->outEndpoint = 0;
  device->interfaceNumber = 0;
  device->state = TLUSB_STATE_CLOSED;
  return aErrNone;
}

const tlusb_path tlusb_libusb_path = {
    sSetupUSBlibDevice,           tlusb_open_tessaline_USBlib_device,
    tlusb_write_to_USBlib_device, tlusb_get_from_USBlib_device,
    sWaitForUSBlibInput,          sInterruptUSBlibDevice,
    tlusb_close_tessaline_USBlib_device,
};
