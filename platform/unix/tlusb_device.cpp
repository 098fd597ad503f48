// tlusb layer: a record made for one path (libusb or the kernel driver), and
// the operations that go to the path the record was made for.
#include <memory>
#include <new>

#include "platform/unix/tlusb_driver.h"

// Binds the record to path for its whole life and runs the path's setup, when present, before
// handing it back; tlusb_destroy frees it.
tlusb_device* tlusb_create_usb(const tlusb_path* path) {
  if (!path) return nullptr;
  // nothrow turns an allocation failure into a null return instead of an exception.
  std::unique_ptr<tlusb_device> device(new (std::nothrow) tlusb_device);
  if (!device) return nullptr;
  device->path = path;
  device->state = TLUSB_STATE_CREATED;
  if (path->setup) path->setup(device.get());
  return device.release();
}

// Each operation checks only its own arguments, then forwards to the record's path, which judges
// the record's state.
aErr tlusb_open_tessaline_device(tlusb_device* device, const char* serial) {
  if (!device || !serial) return aErrParam;
  return device->path->open(device, serial);
}

aErr tlusb_write_to_device(tlusb_device* device, const uint8_t* data, uint32_t length) {
  // A null buffer is allowed only with a length of 0.
  if (!device || (!data && length)) return aErrParam;
  return device->path->write(device, data, length);
}

aErr tlusb_get_from_device(tlusb_device* device, uint8_t* pData) {
  if (!device || !pData) return aErrParam;
  return device->path->get(device, pData);
}

aErr tlusb_interrupt(tlusb_device* device, bool on) {
  if (!device) return aErrParam;
  return device->path->interrupt(device, on);
}

aErr tlusb_wait_for_input(tlusb_device* device, uint32_t timeoutMs) {
  if (!device) return aErrParam;
  return device->path->wait(device, timeoutMs);
}

aErr tlusb_close_tessaline_device(tlusb_device* device) {
  if (!device) return aErrParam;
  return device->path->close(device);
}
