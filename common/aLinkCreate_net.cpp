// Link creation for the TCP/IP, serial-line and link-server client kinds.
#include <stdio.h>

#include <mutex>
#include <string>

#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "common/aLog.h"
#include "common/aStreamserial.h"
#include "common/aStreamsocket.h"

namespace {

// Client links are separate entries even for the same address and port.
int32_t _clientCount = 0;
std::mutex _clientCountMutex;

aErr sOpenTCPIP(int32_t /*serial*/, int32_t address, int32_t port, aStreamRef* out) {
  return aStream_CreateSocket(static_cast<uint32_t>(address), static_cast<uint16_t>(port),
                              out);
}

aErr sOpenClient(int32_t address, int32_t port, int32_t /*client*/, aStreamRef* out) {
  return aStream_CreateClient(static_cast<uint32_t>(address), static_cast<uint32_t>(port),
                              out);
}

// aLink_Reset reopens links of these kinds through these. A serial link's
// identity holds no port, so a reset cannot reopen it.
void sRegisterOpeners() {
  static std::once_flag once;
  std::call_once(once, [] {
    aLink_SetStreamOpener(TCPIP, sOpenTCPIP);
    aLink_SetStreamOpener(AETHER, sOpenClient);
  });
}

// Serial speed in bits per second to the serial stream's speed code; -1 for
// a speed the stream does not offer.
int sBaudCode(uint32_t baudRate) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (int code = 0; code < 8; ++code)
    if (kRates[code] == baudRate) return code;
  return -1;
}

}  // namespace

int32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint32_t port) {
  sRegisterOpeners();
  aLinkCreateRules rules;
  rules.identity.ident0 = static_cast<int32_t>(serialNumber);
  rules.identity.ident1 = static_cast<int32_t>(address);
  rules.identity.ident2 = static_cast<int32_t>(port);
  rules.identity.type = TCPIP;
  rules.shared = true;
  rules.refuseServed = true;
  char what[32];
  snprintf(what, sizeof(what), "%08X over TCP", serialNumber);
  return aLinkManager_CreateLink(
      rules,
      [address, port](aStreamRef* out) {
        return aStream_CreateSocket(address, static_cast<uint16_t>(port), out);
      },
      what);
}

int32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
  sRegisterOpeners();
  aLinkCreateRules rules;
  rules.identity.ident0 = static_cast<int32_t>(serialNumber);
  rules.identity.type = SERIAL;
  rules.shared = true;
  char what[32];
  snprintf(what, sizeof(what), "%08X on a serial line", serialNumber);
  const std::string path = portName ? portName : "";
  return aLinkManager_CreateLink(
      rules,
      [&](aStreamRef* out) -> aErr {
        const int code = sBaudCode(baudRate);
        if (code < 0) {
          Log::log(DEBUG_Network, "link to %s: unsupported serial speed %u\n", what, baudRate);
          return aErrParam;
        }
        if (!portName) return aErrParam;
        return aStream_CreateSerial_Packetized(path.c_str(), static_cast<uint32_t>(code), 0, 0,
                                               0, out);
      },
      what);
}

int32_t aLink_CreateClient(uint32_t address, uint32_t port, int32_t ref) {
  sRegisterOpeners();
  if (ref != 0) return aLinkManager_AddUse(ref);
  int32_t client;
  {
    std::lock_guard<std::mutex> hold(_clientCountMutex);
    client = _clientCount++;
  }
  aLinkCreateRules rules;
  rules.identity.ident0 = static_cast<int32_t>(address);
  rules.identity.ident1 = static_cast<int32_t>(port);
  rules.identity.ident2 = client;
  rules.identity.type = AETHER;
  return aLinkManager_CreateLink(
      rules,
      [address, port](aStreamRef* out) { return aStream_CreateClient(address, port, out); },
      "a link server");
}
