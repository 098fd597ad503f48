// USB stream backend: the stream operations over a tlusb record.
#include "common/aStreamBackend.h"

#include <string.h>

#include <stdio.h>

#include <memory>
#include <new>

#include "platform/unix/tlusb_driver.h"

namespace {

// Marker written into a record when it is opened and cleared just before the record is freed;
// aVALIDUSBS rejects any record whose marker differs.
constexpr uint16_t kUsbStreamCheck = 0xDEAD;

// The record behind a backend's ref. aStreamBackend_OpenUSBAt creates it, and sUSBStreamDelete is
// what frees it.
struct UsbStream {
  uint32_t serialNumber = 0;
  tlusb_device* device = nullptr;  // owned
  uint16_t check = 0;
};

// Every operation checks this first. A null ref, a wrong marker or a missing device gives
// aErrParam, or no action in the case of interrupt.
bool aVALIDUSBS(const UsbStream* s) { return s && s->check == kUsbStreamCheck && s->device; }

aErr sUSBStreamGet(uint8_t* pData, void* ref) {
  UsbStream* s = static_cast<UsbStream*>(ref);
  if (!aVALIDUSBS(s)) return aErrParam;
  return tlusb_get_from_device(s->device, pData);
}

aErr sUSBStreamWrite(const uint8_t* pData, uint64_t length, void* ref) {
  UsbStream* s = static_cast<UsbStream*>(ref);
  if (!aVALIDUSBS(s)) return aErrParam;
  // tlusb counts in 32 bits; a longer block goes in pieces.
  while (length > UINT32_MAX) {
    const aErr err = tlusb_write_to_device(s->device, pData, UINT32_MAX);
    if (err != aErrNone) return err;
    pData += UINT32_MAX;
    length -= UINT32_MAX;
  }
  return tlusb_write_to_device(s->device, pData, static_cast<uint32_t>(length));
}

aErr sUSBStreamPut(uint8_t data, void* ref) { return sUSBStreamWrite(&data, 1, ref); }

aErr sUSBStreamWait(void* ref, uint32_t timeoutMs) {
  UsbStream* s = static_cast<UsbStream*>(ref);
  if (!aVALIDUSBS(s)) return aErrParam;
  return tlusb_wait_for_input(s->device, timeoutMs);
}

void sUSBStreamInterrupt(void* ref, bool on) {
  UsbStream* s = static_cast<UsbStream*>(ref);
  if (aVALIDUSBS(s)) tlusb_interrupt(s->device, on);
}

// The device is closed before the record is handed to the unique_ptr. If closing fails, the error
// is returned and both record and device stay as they were. Otherwise tlusb_destroy releases the
// device and the record is freed when owned leaves scope.
aErr sUSBStreamDelete(void* ref) {
  UsbStream* s = static_cast<UsbStream*>(ref);
  if (!aVALIDUSBS(s)) return aErrParam;
  const aErr err = tlusb_close_tessaline_device(s->device);
  if (err != aErrNone) return err;
  std::unique_ptr<UsbStream> owned(s);
  tlusb_destroy(&owned->device);
  owned->check = 0;
  return aErrNone;
}

// Aggregate order must match aStreamOps's members: get, put, write, delete, wait, interrupt.
const aStreamOps kUsbStreamOps = {sUSBStreamGet,    sUSBStreamPut,  sUSBStreamWrite,
                                  sUSBStreamDelete, sUSBStreamWait, sUSBStreamInterrupt};

}  // namespace

// Opens by serial number alone, with no place.
aErr aStreamBackend_OpenUSB(uint32_t serialNumber, aStreamBackend* pBackend) {
  return aStreamBackend_OpenUSBAt(serialNumber, nullptr, pBackend);
}

// The installed kernel driver picks the tlusb path. The serial is formatted as eight uppercase hex
// digits, so 0x1A2B becomes "00001A2B". The unique_ptr frees the record on every early return, and
// is released only on success.
aErr aStreamBackend_OpenUSBAt(uint32_t serialNumber, const linkSpec* place, aStreamBackend* pBackend) {
  const bool kernel = tlusb_is_kernel_driver_installed(serialNumber);
  if (!pBackend || serialNumber == 0) return aErrParam;

  std::unique_ptr<UsbStream> s(new (std::nothrow) UsbStream);
  if (!s) return aErrMemory;
  s->serialNumber = serialNumber;
  s->check = kUsbStreamCheck;
  char serial[16];
  snprintf(serial, sizeof serial, "%08X", serialNumber);

  s->device = tlusb_create_usb(kernel ? &tlusb_kernel_path : &tlusb_libusb_path);
  if (!s->device) return aErrResource;
  // The port path is copied only when its count is between 1 and the size of placePorts; otherwise
  // the device opens by serial alone.
  if (place && place->t.usb.port_count > 0 && place->t.usb.port_count <= sizeof s->device->placePorts) {
    s->device->placeBus = place->t.usb.bus;
    s->device->placeCount = place->t.usb.port_count;
    memcpy(s->device->placePorts, place->t.usb.ports, place->t.usb.port_count);
  }
  const aErr err = tlusb_open_tessaline_device(s->device, serial);
  // The device is destroyed here and the record is freed by s, so a failed open leaves nothing
  // behind.
  if (err != aErrNone) {
    tlusb_destroy(&s->device);
    return err;
  }
  pBackend->ops = &kUsbStreamOps;
  pBackend->ref = s.release();
  return aErrNone;
}
