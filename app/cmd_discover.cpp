// The -D handler: lists the modules the host can reach.
#include <stdio.h>

#include <vector>

#include "app/CLI_Display.h"
#include "app/CommandStatus.h"
#include "app/Commands.h"
#include "app/Parameters.h"
#include "updater/Updater.h"

namespace {

const char* _type_label(linkType type) {
  if (type == USB) return "USB";
  if (type == TCPIP) return "TCPIP";
  return "Unknown";
}

}  // namespace

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type) {
  display.message(UpdaterDisplayInterface::INFO, "Discovered Devices: (%s)", _type_label(type));
  if (devices.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "    No devices found.");
    return;
  }
  if (type == USB)
    display.message(UpdaterDisplayInterface::INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    display.message(UpdaterDisplayInterface::INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
  for (const DeviceInfo& device : devices) {
    const linkSpec& s = device.spec;
    if (s.type == TCPIP) {
      const unsigned char* a = reinterpret_cast<const unsigned char*>(&s.t.ip.ip_address);
      char address[24];
      snprintf(address, sizeof(address), "[%d.%d.%d.%d]", a[0], a[1], a[2], a[3]);
      display.message(UpdaterDisplayInterface::INFO,
                      "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                      s.serial_num, s.module, s.router, device.modelName.c_str(), device.major,
                      device.minor, device.patch, device.build, address, device.deviceName.c_str());
    } else if (device.error != 0) {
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
  const linkType type =
      params.transportGiven && params.transport != TRANSPORT_RECOVER ? params.transport : 0;
  if (params.routerSerial != 0) {
    display.message(UpdaterDisplayInterface::INFO,
                    "Searching for Tessaline Network devices connected to %08X", params.routerSerial);
    _display_device_list(display, updater.Discover_TLNetwork_Devices(params.routerSerial, type), type);
  } else {
    display.message(UpdaterDisplayInterface::INFO, "Searching for Tessaline devices");
    if (type == 0)
      _display_device_list(display, updater.Discover_Devices(USB), USB);
    else
      _display_device_list(display, updater.Discover_Devices(type), type);
  }
  return COMMAND_OK;
}
