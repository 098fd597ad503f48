// One discovered module: how it was found, where it sits on a module
// network, and what it said about itself. A plain value.
#pragma once

#include <stdint.h>

#include <string>

#include "common/aError.h"
#include "common/aLinkSpec.h"

struct DeviceInfo {
  linkSpec spec{};             // how the module was found
  uint16_t networkAddress = 0;  // I2C address of a routed scan; 0 when direct
  uint32_t build = 0;           // firmware build, 0 when it did not answer
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  std::string modelName;
  std::string deviceName;       // empty before 2.10.4 or without an answer
  uint32_t error = aErrNone;    // code of the query that failed

  // Where the module sits: USB bus and port path ("1-2.3") or IPv4 address
  // and port ("198.18.0.2:9000");
  // empty when discovery did not say.
  std::string Place() const {
    char text[48];
    aLinkSpec_Place(&spec, text, sizeof text);
    return text;
  }
};
