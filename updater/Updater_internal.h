// Operations the update engine's source files share: device queries,
// the upgrade block loops and number parsing. Not for the command line.
#pragma once

#include <stdint.h>

#include <string>

#include "api/Module.h"
#include "common/aLinkSpec.h"
#include "updater/DeviceInfo.h"

class BirdFile;
class UpdaterDisplayInterface;
struct UpdatePhase;

// A build number key or answer as a number; 0 (logged) when it is not one.
uint32_t _build_from_text(const std::string& text);

// Sets the networking-off configuration on the module before it connects;
// prints "Failed to SET network configuration" on failure.
aErr _disableEther(Corvanta::Tessaline::Module& module, UpdaterDisplayInterface& display);
// The module's build number by one cmdINFO exchange; 0 on any failure.
uint32_t _get_build_number(Corvanta::Tessaline::Module& module);
// Firmware version and the module's own and router addresses.
aErr _get_version(Corvanta::Tessaline::Module& module, DeviceInfo& info);
// The device name, from firmware 2.10.4 on.
aErr _get_device_name(Corvanta::Tessaline::Module& module, DeviceInfo& info);
// USB when a USB module has that serial number, else TCPIP when one
// answers there, else 0.
linkType _discover_link_type(uint32_t serial);

// Block loops of the firmware-upgrade exchange. _transfer_firmware stores
// the tick count at which the last block was written (before the reboot)
// in *blocksDoneMs when given. Both keep *phase (when given) at the step
// they are in, so that a failure can say where it stopped; `place` (when
// given) restricts a module that comes back after the loader start under
// the default serial number to that place.
aErr _transfer_loader(UpdaterDisplayInterface& display, Corvanta::Tessaline::Module& module,
                      BirdFile& bird, UpdatePhase* phase = nullptr, const char* place = nullptr);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Corvanta::Tessaline::Module& module,
                        BirdFile& bird, bool noWait, bool useUEIBytes,
                        uint64_t* blocksDoneMs = nullptr, UpdatePhase* phase = nullptr);
