// Module: connection forms, auto-networking and introspection.
#include "api/Module.h"

#include <cstring>

#include "common/aLink.h"
#include "common/aTime.h"

namespace Corvanta {
namespace Tessaline {

// The two-argument form turns networking mode on.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : link(std::make_unique<Link>("Link")),
      moduleAddress(address),
      networkingMode(networkingMode),
      model(model) {}

Module::~Module() = default;

// Asks the module for its address up to 4 times while the answer is aErrNotReady, sleeping 5 ms
// after each failure. Any other error stops the loop at once and is returned. An answer of 0
// leaves moduleAddress unchanged. With networking off, or without a link, it returns aErrNone
// without asking.
aErr Module::_autoNetwork() {
  if (!networkingMode || !link) return aErrNone;
  aErr err = aErrNotReady;
  uint8_t address = 0;
  for (int attempt = 0; attempt < 4 && err == aErrNotReady; ++attempt) {
    err = link->getModuleAddress(&address);
    if (err) aTime_MSSleep(5);
  }
  if (!err && address != 0 && address != moduleAddress) moduleAddress = address;
  return err;
}

aErr Module::connect(linkType type, uint32_t serial) {
  // Serial 0 means "the first of the model" to discovery, so this form insists on a real serial.
  if (serial == 0) return aErrParam;
  return discoverAndConnect(type, serial);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serial) {
  if (!link) return aErrInitialization;
  // Passes the constructor's model, so discovery with serial 0 finds the first module of that
  // model, or any module when the model is 0.
  const aErr err = link->discoverAndConnect(type, serial, model);
  if (err) return err;
  // A directly connected module is not routed through another module's link.
  routed = false;
  return _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& spec) {
  if (!link) return aErrInitialization;
  // Refused before the specifier is touched, matching Link::setLinkSpecifier's aErrBusy while
  // connected.
  if (link->isConnected()) return aErrBusy;
  aErr err = link->setLinkSpecifier(spec);
  if (err) return err;
  err = link->connect();
  if (err) return err;
  routed = false;
  return _autoNetwork();
}

aErr Module::connectThroughLinkModule(Module* other) {
  if (!link) return aErrInitialization;
  // An already connected module reports success without changing its configuration or specifier.
  if (link->isConnected()) return aErrNone;
  if (!other || !other->link) return aErrInitialization;
  linkSpec spec{};
  if (other->link->getLinkSpecifier(&spec) != aErrNone) return aErrNotFound;
  // Takes over the other module's networking configuration. With `enabled` set, the specifier
  // becomes an aEther client to the other's interface address and its assigned link-server port;
  // otherwise the other's specifier is used unchanged.
  aEtherConfig config;
  other->link->getConfig(&config);
  aErr err = link->setConfig(config);
  if (err) return err;
  if (config.enabled) {
    spec.type = AETHER;
    spec.t.ip.ip_address = config.networkInterface;
    spec.t.ip.ip_port = config.assignedPort;
  }
  err = link->setLinkSpecifier(spec);
  if (err) return err;
  err = link->connectThroughLinkModule(*other->link);
  // On success, networking mode is turned off, so later connects keep the current address without
  // asking the module. `routed` records that this module is reached through the other's link.
  if (!err) {
    networkingMode = false;
    routed = true;
  }
  return err;
}

// Reconnects with the specifier already set; `routed` is left as it was.
aErr Module::reconnect() {
  if (!link) return aErrInitialization;
  const aErr err = link->connect();
  if (err) return err;
  return _autoNetwork();
}

aErr Module::disconnect() {
  if (!link) return aErrInitialization;
  return link->disconnect();
}

bool Module::isConnected() const { return link && link->isConnected(); }

// Without a Link, this reports kLinkStatusPacketError.
int32_t Module::getStatus() const { return link ? link->getStatus() : kLinkStatusPacketError; }

uint8_t Module::getModuleAddress() const { return moduleAddress; }

void Module::setModuleAddress(uint8_t address) { moduleAddress = address; }

void Module::setNetworkingMode(bool on) { networkingMode = on; }

aErr Module::getLinkSpecifier(linkSpec* spec) const {
  if (!link) return aErrNotReady;
  return link->getLinkSpecifier(spec);
}

aErr Module::getConfig(aEtherConfig* config) const {
  if (!link) return aErrNotReady;
  return link->getConfig(config);
}

aErr Module::setConfig(const aEtherConfig& config) {
  if (!link) return aErrNotReady;
  return link->setConfig(config);
}

Link* Module::getLink() const { return link.get(); }

aErr Module::infoExchange(const uint8_t* request, uint8_t length, uint8_t* reply,
                          uint8_t* replyLength) {
  // `reply` must hold aPACKET_MAXDATA bytes. *replyLength is set to 1 so only the first payload
  // byte, cmdINFO, has to match; receivePacket then overwrites it with the reply's length. Byte 1
  // of a reply echoes the query code.
  if (!link) return aErrInitialization;
  if (!link->isConnected()) return aErrConnection;
  aErr err = link->sendPacket(moduleAddress, cmdINFO, length, request);
  if (err) return err;
  const uint8_t match[1] = {cmdINFO};
  *replyLength = 1;
  return link->receivePacket(moduleAddress, match, replyLength, reply);
}

aErr Module::getBuild(uint32_t* build) {
  if (!build) return aErrParam;
  // Query 0xFF asks for the build. A 6-byte reply carries it big-endian in bytes 2 to 5: 00 01 02
  // 03 gives 66051.
  const uint8_t request[1] = {0xFF};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  const aErr err = infoExchange(request, 1, reply, &length);
  if (err) return err;
  if (length != 6) return aErrSize;
  *build = (static_cast<uint32_t>(reply[2]) << 24) | (static_cast<uint32_t>(reply[3]) << 16) |
           (static_cast<uint32_t>(reply[4]) << 8) | reply[5];
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t kind) {
  // Only kinds 0, 0x40 and 0x80 pass; any low six bits, or both top bits set, give aErrParam.
  if ((kind & 0x3F) || (kind & 0xC0) == 0xC0) return aErrParam;
  const uint8_t request[5] = {1, command, option, index, kind};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  const aErr err = infoExchange(request, 5, reply, &length);
  if (err) return err;
  if (length != 6 || reply[1] != 1 || reply[2] != command || reply[3] != option ||
      reply[4] != index)
    return aErrUnknown;
  // The module's answer byte is returned as the aErr.
  return reply[5];
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
  if (!count) return aErrParam;
  *count = 0;
  const uint8_t request[2] = {4, command};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  const aErr err = infoExchange(request, 2, reply, &length);
  if (err) return err;
  if (length != 4 || reply[1] != 4 || reply[2] != command) return aErrUnknown;
  *count = reply[3];
  return aErrNone;
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
  if (!count) return aErrParam;
  const uint8_t request[3] = {5, command, index};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  const aErr err = infoExchange(request, 3, reply, &length);
  if (err) return err;
  if (length != 5 || reply[1] != 5 || reply[2] != command || reply[3] != index)
    return aErrUnknown;
  *count = reply[4];
  return aErrNone;
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
  if (!group) return aErrParam;
  const uint8_t request[3] = {6, command, index};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  const aErr err = infoExchange(request, 3, reply, &length);
  if (err) return err;
  if (length != 5 || reply[1] != 6 || reply[2] != command || reply[3] != index)
    return aErrUnknown;
  *group = reply[4];
  return aErrNone;
}

aErr Module::debug(const uint8_t* data, uint8_t size) {
  if (!link) return aErrInitialization;
  if (size && !data) return aErrParam;
  if (!link->isConnected()) return aErrConnection;
  aErr err = link->sendPacket(moduleAddress, cmdDEBUG, size, data);
  if (err) return err;
  const uint8_t match[1] = {cmdDEBUG};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 1;
  err = link->receivePacket(moduleAddress, match, &length, reply);
  if (err) return err;
  // The echo must be exactly size + 1 bytes, cmdDEBUG followed by the data. With size 0, the bare
  // command byte is expected.
  if (length != size + 1 || (size && std::memcmp(reply + 1, data, size) != 0)) return aErrIO;
  return aErrNone;
}

aErr Module::enablePacketLog(const char* path) {
  // Without a Link this returns aErrConfiguration, the same code Link gives when it holds no
  // engine link.
  if (!link) return aErrConfiguration;
  return link->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
  if (!link) return aErrConfiguration;
  return link->disablePacketLog();
}

}  // namespace Tessaline
}  // namespace Corvanta
