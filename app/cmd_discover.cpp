// The -D handler: lists the modules the host can reach.
#include <stdio.h>

#include <string>
#include <vector>

#include "app/CLI_Display.h"
#include "app/CommandStatus.h"
#include "app/JSON_Display.h"
#include "app/Commands.h"
#include "app/Parameters.h"
#include "updater/Updater.h"

namespace {

// Maps a transport to the label used in both the human header and the JSON "transport" field; any
// value other than USB or TCPIP reads "Unknown".
const char* _type_label(linkType type) {
  if (type == USB) return "USB";
  if (type == TCPIP) return "TCPIP";
  return "Unknown";
}

std::string _hex(uint32_t value) {
  char text[16];
  // Zero-pads to eight upper-case hex digits, so serial 0x2A becomes "0000002A"; the 16-byte
  // buffer leaves room for the terminator.
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Where the module sits: the IP address of a TCP/IP module; "router" for a
// module reached through a routing module; "error" for one that could not
// be queried. A USB module's bus and port are not known to the record yet.
Json _place(const DeviceInfo& device, bool routed) {
  // The error test comes first, so a routed module that could not be queried still reads "error"
  // rather than "router".
  if (device.error != 0) return "error";
  if (routed) return "router";
  const std::string place = device.Place();
  // An empty place becomes JSON null rather than an empty string.
  if (place.empty()) return nullptr;
  return place;
}

// One "module" object per module, after the human list (on standard error).
void _emit_modules(JSON_Display& json, const std::vector<DeviceInfo>& devices, bool routed) {
  for (const DeviceInfo& device : devices) {
    char version[40];
    // Builds the dotted version, e.g. major 2, minor 4, patch 11 gives "2.4.11".
    snprintf(version, sizeof version, "%d.%d.%u", device.major, device.minor, device.patch);
    // Each module becomes its own JSON object, so the same list yields one "module" object per
    // entry, in discovery order.
    json.Emit(Json{{"type", "module"},
                   {"serial", _hex(device.spec.serial_num)},
                   {"model", device.modelName},
                   {"version", version},
                   {"build", device.build},
                   {"name", device.deviceName},
                   {"transport", _type_label(device.spec.type)},
                   {"place", _place(device, routed)}});
  }
}

}  // namespace

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type) {
  display.message(UpdaterDisplayInterface::INFO, "Discovered Devices: (%s)", _type_label(type));
  if (devices.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "    No devices found.");
    return;
  }
  // The TCP/IP header has an extra IP address column, so its rows and the USB rows use different
  // column layouts.
  if (type == USB)
    display.message(UpdaterDisplayInterface::INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    display.message(UpdaterDisplayInterface::INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
  for (const DeviceInfo& device : devices) {
    const linkSpec& s = device.spec;
    // TCP/IP rows are tested first, so a device's error value only changes the row of a non-TCP/IP
    // module.
    if (s.type == TCPIP) {
      // Prints the four bytes of the stored address in their memory order.
      const unsigned char* a = reinterpret_cast<const unsigned char*>(&s.t.ip.ip_address);
      char address[24];
      snprintf(address, sizeof(address), "[%d.%d.%d.%d]", a[0], a[1], a[2], a[3]);
      display.message(UpdaterDisplayInterface::INFO,
                      "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                      s.serial_num, s.module, s.router, device.modelName.c_str(), device.major,
                      device.minor, device.patch, device.build, address, device.deviceName.c_str());
    } else if (device.error != 0) {
      // An errored module shows only its serial and error code, because its other fields were not
      // read.
      display.message(UpdaterDisplayInterface::INFO,
                      "    %08X  [Error (%d): Is someone else connected to this device?]",
                      s.serial_num, static_cast<int>(device.error));
    } else {
      display.message(UpdaterDisplayInterface::INFO,
                      "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s", s.serial_num,
                      s.module, s.router, device.modelName.c_str(), device.major, device.minor,
                      device.patch, device.build, device.deviceName.c_str());
    }
  }
}

int Command_Discover(Parameters& params, CLI_Display& display, Updater& updater) {
  // A transport of 0 stands for no transport filter; TRANSPORT_RECOVER, or no -t at all, is
  // treated the same way.
  const linkType type =
      params.transportGiven && params.transport != TRANSPORT_RECOVER ? params.transport : 0;
  std::vector<DeviceInfo> devices;
  const bool routed = params.routerSerial != 0;
  if (routed) {
    display.message(UpdaterDisplayInterface::INFO,
                    "Searching for Tessaline Network devices connected to %08X", params.routerSerial);
    devices = updater.Discover_TLNetwork_Devices(params.routerSerial, type);
    _display_device_list(display, devices, type);
  } else {
    display.message(UpdaterDisplayInterface::INFO, "Searching for Tessaline devices");
    // Unrouted discovery with no transport given falls back to USB, and the list header is
    // labelled to match.
    devices = updater.Discover_Devices(type == 0 ? USB : type);
    _display_device_list(display, devices, type == 0 ? USB : type);
  }
  // JSON objects are emitted only after the human list has been printed.
  if (JSON_Display* json = display.json()) _emit_modules(*json, devices, routed);
  // Modules on USB that this user may not open are named, not left out.
  if (!routed && (type == 0 || type == USB)) {
    // Every unopened USB module is reported as an error line. Only lines starting with "A module
    // on USB" also become a JSON module with null fields and place "error".
    for (const std::string& line : updater.Unopened_USB_Devices()) {
      display.message(UpdaterDisplayInterface::ERROR, "%s", line.c_str());
      if (JSON_Display* json = display.json()) {
        if (line.rfind("A module on USB", 0) == 0)
          json->Emit(Json{{"type", "module"}, {"serial", nullptr}, {"model", nullptr}, {"version", nullptr},
                          {"build", nullptr}, {"name", nullptr}, {"transport", "USB"}, {"place", "error"},
                          {"error", line}});
      }
    }
  }
  // Succeeds whatever was found, including an empty list.
  return COMMAND_OK;
}
