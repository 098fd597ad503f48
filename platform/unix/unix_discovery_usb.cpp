// USB half of module discovery: walks the devices of the shared libusb
// context in list order and reports each module whose serial string is
// eight upper-case hexadecimal digits.
#include <errno.h>
#include <fcntl.h>
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/discover.h"
#include "platform/unix/Log.h"
#include "platform/unix/tlusb_driver.h"

namespace {

constexpr size_t kSerialCapacity = 32;

// Reads the first line of the attribute name of device's sysfs entry into
// text (without its line end). False when there is no such entry or
// attribute: a root hub, a device too deep to name, a host without sysfs.
bool sSysfsAttribute(libusb_device* device, const char* name, char* text, size_t capacity) {
  uint8_t ports[7];
  const int count = libusb_get_port_numbers(device, ports, sizeof ports);
  if (count <= 0) return false;
  std::string path = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(device)) + "-";
  for (int i = 0; i < count; ++i) path += (i ? "." : "") + std::to_string(ports[i]);
  path += std::string("/") + name;
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return false;
  const bool read = fgets(text, static_cast<int>(capacity), file) != nullptr;
  fclose(file);
  if (read) text[strcspn(text, "\r\n")] = 0;
  return read;
}

// The serial string as sysfs shows it: the kernel read it from the device
// when the device was plugged in, so nothing has to be asked of the device.
// The device number must match too, or the entry may already belong to a
// device plugged in since the list was made.
bool sSysfsSerial(libusb_device* device, char (&text)[kSerialCapacity]) {
  char number[8];
  if (!sSysfsAttribute(device, "devnum", number, sizeof number) ||
      strtoul(number, nullptr, 10) != libusb_get_device_address(device))
    return false;
  return sSysfsAttribute(device, "serial", text, sizeof text);
}

// Opens the module's device node and closes it again, without a single
// request to the device: 0 when this process may open it, else the errno
// of the refusal. ENOENT when the node is not where usbfs nodes usually are.
int sNodeOpenError(libusb_device* device) {
  char node[40];
  snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
           libusb_get_device_address(device));
  const int fd = open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// The serial string of a module this process can open; false for a module
// it cannot open or that has no serial string. sysfs answers for most; the
// device itself is asked only when sysfs cannot.
bool sModuleSerial(libusb_device* device, const libusb_device_descriptor& descriptor,
                   char (&text)[kSerialCapacity]) {
  if (sSysfsSerial(device, text)) {
    const int error = sNodeOpenError(device);
    if (error != ENOENT) return error == 0;
  }
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) != 0) return false;
  unsigned char ascii[kSerialCapacity] = {};
  const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, ascii,
                                                        sizeof ascii - 1);
  libusb_close(handle);
  if (length < 0) return false;
  memcpy(text, ascii, sizeof text);
  return true;
}

}  // namespace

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
    libusb_device_descriptor descriptor;
    char text[kSerialCapacity] = {};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
        !sModuleSerial(list[i], descriptor, text) || !tlusb_is_serial_text(text))
      continue;
    // Opening a link to it later then needs no walk of the bus to find it.
    tlusb_note_serial(list[i], text);
    linkSpec spec = {};
    spec.type = type;
    const uint32_t serial = static_cast<uint32_t>(strtoul(text, nullptr, 16));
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
    // The device node answers for itself where it can; libusb where the node
    // is not in its usual place.
    aErr error = aErrNone;
    const int refused = sNodeOpenError(list[i]);
    const char* why = strerror(refused);
    if (refused == ENOENT) {
      libusb_device_handle* handle = nullptr;
      const int r = libusb_open(list[i], &handle);
      if (r == 0) libusb_close(handle);
      error = r == 0 ? aErrNone : r == LIBUSB_ERROR_ACCESS ? aErrPermission : r == LIBUSB_ERROR_BUSY ? aErrBusy : aErrIO;
      why = libusb_error_name(r);
    } else if (refused != 0) {
      error = refused == EACCES || refused == EPERM ? aErrPermission : refused == EBUSY ? aErrBusy : aErrIO;
    }
    if (error == aErrNone) continue;
    aDiscoveryUnopened& u = out[found++];
    u = aDiscoveryUnopened{};
    u.spec.type = USB;
    u.spec.t.usb.bus = libusb_get_bus_number(list[i]);
    const int ports = libusb_get_port_numbers(list[i], u.spec.t.usb.ports, sizeof u.spec.t.usb.ports);
    u.spec.t.usb.port_count = ports > 0 ? static_cast<uint8_t>(ports) : 0;
    // Named by its serial number when sysfs knows it.
    char text[kSerialCapacity] = {};
    if (sSysfsSerial(list[i], text) && tlusb_is_serial_text(text))
      u.spec.serial_num = static_cast<uint32_t>(strtoul(text, nullptr, 16));
    u.error = error;
    Log::log(DEBUG_Network, "USB discovery: a module on the bus cannot be opened: %s\n", why);
  }
  libusb_free_device_list(list, 1);
  return found;
}
