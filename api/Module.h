// One module on one link: connection by serial number, from a specifier or
// through another module's link, its address on the module network, and
// the introspection queries (build, implemented UEIs, entity counts, echo).
//
// The module owns its Link. With networking mode on, every successful
// connect asks the module for its address (auto-networking) and uses it.
#pragma once

#include <cstdint>
#include <memory>

#include "api/Link.h"
#include "api/Reenumeration.h"

namespace Corvanta {
namespace Tessaline {

class Module {
 public:
  Module(uint8_t address, uint8_t model = 0);
  Module(uint8_t address, bool networkingMode, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  aErr connect(linkType type, uint32_t serial);  // serial 0: aErrParam
  aErr discoverAndConnect(linkType type, uint32_t serial);
  aErr connectFromSpec(const linkSpec& spec);  // aErrBusy when connected
  aErr connectThroughLinkModule(Module* other);
  aErr reconnect();
  aErr disconnect();
  // Waits, bounded as the plan says, for the module to come back after it
  // left its link (a reboot, a loader start) and connects it: see
  // api/Reenumeration.h. A module still connected is searched for only once
  // its link is found closed (until then the plan's accept is asked at each
  // search). aErrNone once back, aErrCancel when the plan's stop was requested, aErrParam for a
  // plan without bound, else the last search's error.
  aErr awaitReturn(const Reenumeration& plan);
  bool isConnected() const;
  int32_t getStatus() const;

  uint8_t getModuleAddress() const;
  void setModuleAddress(uint8_t address);
  void setNetworkingMode(bool on);
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr getConfig(aEtherConfig* config) const;
  aErr setConfig(const aEtherConfig& config);
  Link* getLink() const;

  // cmdINFO queries, 1 s each.
  aErr getBuild(uint32_t* build);
  // kind 0x40 asks about get, 0x80 about set; the result is the module's
  // answer (0: implemented).
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t kind);
  aErr classQuantity(uint8_t command, uint8_t* count);
  aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
  aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);
  // Echo test: aErrIO unless the module sends the data back.
  aErr debug(const uint8_t* data, uint8_t size);

  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

 private:
  aErr _autoNetwork();
  // One search of awaitReturn: the plan's ways in order until one connects.
  aErr _searchOnce(const Reenumeration& plan);
  // Replaces the process's USB context when that is safe (see there).
  void _refreshUsbContext(const Reenumeration& plan);
  // Sends a cmdINFO request and waits for the reply starting with 73.
  aErr infoExchange(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength);

  std::unique_ptr<Link> link;
  uint8_t moduleAddress;
  bool networkingMode;
  uint8_t model;
  // Reached through another module's link (connectThroughLinkModule), which
  // stays open while this one is closed.
  bool routed = false;
};

}  // namespace Tessaline
}  // namespace Corvanta
