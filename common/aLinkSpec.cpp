// Where a module sits, as text, from the specifier discovery made for it.
#include "common/aLinkSpec.h"

#include <stdio.h>

size_t aLinkSpec_Place(const linkSpec* spec, char* buffer, size_t length) {
  if (!buffer || length == 0) return 0;
  buffer[0] = '\0';
  if (!spec) return 0;
  size_t used = 0;
  auto put = [&](const char* format, unsigned value) {
    if (used >= length) return;
    const int n = snprintf(buffer + used, length - used, format, value);
    if (n > 0) used += static_cast<size_t>(n) < length - used ? static_cast<size_t>(n) : length - used - 1;
  };
  if (spec->type == USB) {
    const unsigned count = spec->t.usb.port_count;
    if (spec->t.usb.bus == 0 || count == 0 || count > sizeof(spec->t.usb.ports)) return 0;
    put("%u", spec->t.usb.bus);
    for (unsigned i = 0; i < count; ++i) put(i == 0 ? "-%u" : ".%u", spec->t.usb.ports[i]);
  } else if (spec->type == TCPIP) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&spec->t.ip.ip_address);
    if (spec->t.ip.ip_address == 0) return 0;
    for (int i = 0; i < 4; ++i) put(i == 0 ? "%u" : ".%u", a[i]);
    // Several modules (a loader and its neighbours, simulators) may listen
    // at one address: the port tells them apart.
    if (spec->t.ip.ip_port != 0) put(":%u", spec->t.ip.ip_port & 0xFFFF);
  }
  return used;
}
