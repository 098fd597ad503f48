// USB half of module discovery: walks the devices of the shared libusb
// context in list order and reports each module whose serial string is
// eight upper-case hexadecimal digits.
#include <libusb.h>
#include <stdlib.h>

#include "common/discover.h"
#include "platform/unix/Log.h"
#include "platform/unix/tlusb_driver.h"

uint8_t aDiscovery_EnumerateUSB(linkType type, aDiscoveryModuleFoundProc cbFound, void* vpRef) {
  if (!cbFound) return 0;
  libusb_context* context = Tessaline_libusb_context();
  if (!context) return 0;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    Log::log(DEBUG_Network, "USB discovery: no device list: %s\n",
             libusb_error_name(static_cast<int>(count)));
    return 0;
  }
  uint8_t counted = 0;
  bool more = true;
  for (ssize_t i = 0; i < count && more; ++i) {
    if (!is_tessaline_device(list[i])) continue;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(list[i], &handle) != 0) continue;
    libusb_device_descriptor descriptor;
    unsigned char text[32] = {};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                           sizeof text - 1) < 0 ||
        !tlusb_is_serial_text(reinterpret_cast<const char*>(text))) {
      libusb_close(handle);
      continue;
    }
    // Opening a link to it later then needs no walk of the bus to find it.
    tlusb_note_serial(list[i], reinterpret_cast<const char*>(text));
    linkSpec spec = {};
    spec.type = type;
    const uint32_t serial =
        static_cast<uint32_t>(strtoul(reinterpret_cast<const char*>(text), nullptr, 16));
    spec.serial_num = serial;
    spec.t.usb.usb_id = serial;
    spec.model = descriptor.idProduct & 0xFF;
    // Its place on the bus, so that a module that comes back under another
    // serial number (a loader) can be told apart from its neighbours.
    spec.t.usb.bus = libusb_get_bus_number(list[i]);
    const int ports = libusb_get_port_numbers(list[i], spec.t.usb.ports, sizeof spec.t.usb.ports);
    spec.t.usb.port_count = ports > 0 ? static_cast<uint8_t>(ports) : 0;
    bool taken = false;
    more = cbFound(&spec, &taken, vpRef);
    if (taken && counted < UINT8_MAX) ++counted;
    libusb_close(handle);
  }
  libusb_free_device_list(list, 1);
  return counted;
}

uint32_t aDiscovery_UnopenedUSB(aDiscoveryUnopened* out, uint32_t capacity) {
  if (!out || capacity == 0) return 0;
  libusb_context* context = Tessaline_libusb_context();
  if (!context) return 0;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) return 0;
  uint32_t found = 0;
  for (ssize_t i = 0; i < count && found < capacity; ++i) {
    if (!is_tessaline_device(list[i])) continue;
    libusb_device_handle* handle = nullptr;
    const int r = libusb_open(list[i], &handle);
    if (r == 0) {
      libusb_close(handle);
      continue;
    }
    aDiscoveryUnopened& u = out[found++];
    u = aDiscoveryUnopened{};
    u.spec.type = USB;
    u.spec.t.usb.bus = libusb_get_bus_number(list[i]);
    const int ports = libusb_get_port_numbers(list[i], u.spec.t.usb.ports, sizeof u.spec.t.usb.ports);
    u.spec.t.usb.port_count = ports > 0 ? static_cast<uint8_t>(ports) : 0;
    u.error = r == LIBUSB_ERROR_ACCESS ? aErrPermission : r == LIBUSB_ERROR_BUSY ? aErrBusy : aErrIO;
    Log::log(DEBUG_Network, "USB discovery: a module on the bus cannot be opened: %s\n", libusb_error_name(r));
  }
  libusb_free_device_list(list, 1);
  return found;
}
