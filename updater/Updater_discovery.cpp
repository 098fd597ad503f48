// Discovery for the user: the modules on USB and TCP/IP, the modules behind
// a routing module, and the device queries the other operations reuse.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "api/autoGen_I2CClass_CPP.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "common/aDefs.h"
#include "common/aLink.h"
#include "common/aVersion.h"
#include "common/discover.h"
#include "platform/unix/Log.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/Updater_internal.h"

using Corvanta::Tessaline::aEtherConfig;
using Corvanta::Tessaline::I2CClass;
using Corvanta::Tessaline::Link;
using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::SystemClass;

namespace {

// Every interface: the discovery layer reads 127.0.0.1 as "all".
constexpr uint32_t kAllInterfaces = 0x0100007F;
constexpr uint8_t kDirectAddress = 2;
constexpr size_t kNameCapacity = 32;
// Modules queried side by side by a direct discovery. Each query waits most
// of its time (link alignment and its settling, the answers), so a few
// threads shorten a long list many times over; the bound keeps the number of
// open links and threads small on a rack of modules.
constexpr size_t kParallelQueries = 8;

bool _discovered_device(const linkSpec* spec, bool* counted, void* list) {
  DeviceInfo info;
  info.spec = *spec;
  static_cast<std::vector<DeviceInfo>*>(list)->push_back(info);
  *counted = true;
  return true;
}

struct LinkSearch {
  uint32_t serial;
  linkType type;
};

bool _discovered_link(const linkSpec* spec, bool* counted, void* ref) {
  LinkSearch* search = static_cast<LinkSearch*>(ref);
  *counted = true;
  if (spec->serial_num != search->serial) return true;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", search->serial,
           spec->type);
  search->type = spec->type;
  return false;
}

// The engine link to the module a record describes, made directly so that
// several can be made at once (the device API makes its links one at a time,
// and each waits for byte alignment); the record's Module then shares it. 0
// when it cannot be made: the Module's own connection then reports why.
int32_t sOpenSharedLink(const linkSpec& spec) {
  switch (spec.type) {
    case USB:
      return aLink_CreateUSBAt(&spec);
    case TCPIP:
      return aLink_CreateTCPIP(spec.serial_num, spec.t.ip.ip_address, spec.t.ip.ip_port);
    default:
      return 0;
  }
}

// Connects to one found module, reads its build, version and name into the
// record and disconnects again; the record's error is that of the first
// step that failed.
void sQueryDevice(Module& module, DeviceInfo& info) {
  int32_t shared = sOpenSharedLink(info.spec);
  info.error = module.connectFromSpec(info.spec);
  if (info.error == aErrNone) {
    info.build = _get_build_number(module);
    info.error = _get_version(module, info);
    if (info.error == aErrNone) info.error = _get_device_name(module, info);
  }
  module.disconnect();
  if (shared) aLink_Destroy(&shared);
}

}  // namespace

aErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
  aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  config.localOnly = true;
  const aErr err = module.setConfig(config);
  if (err) display.message(UpdaterDisplayInterface::ERROR, "Failed to SET network configuration");
  return err;
}

uint32_t _get_build_number(Module& module) {
  Link* link = module.getLink();
  if (!link) return 0;
  const uint8_t request[1] = {0xFF};
  if (link->sendPacket(module.getModuleAddress(), cmdINFO, 1, request) != aErrNone) return 0;
  const uint8_t match[2] = {cmdINFO, 0xFF};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = sizeof(match);
  if (link->receivePacket(module.getModuleAddress(), match, &length, reply) != aErrNone) return 0;
  if (length != 6) return 0;
  return (static_cast<uint32_t>(reply[2]) << 24) | (static_cast<uint32_t>(reply[3]) << 16) |
         (static_cast<uint32_t>(reply[4]) << 8) | reply[5];
}

aErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  aErr err = system.getVersion(&version);
  if (err) return err;
  info.major = aVersion_ParseMajor(version);
  info.minor = aVersion_ParseMinor(version);
  info.patch = aVersion_ParsePatch(version);
  uint8_t address = 0;
  err = system.getModule(&address);
  if (err) return err;
  info.spec.module = address;
  err = system.getRouter(&address);
  if (err) return err;
  info.spec.router = address;
  return aErrNone;
}

aErr _get_device_name(Module& module, DeviceInfo& info) {
  if (!aVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch & 0xFF), 2,
                                 10, 4))
    return aErrNone;
  SystemClass system;
  system.init(&module, 0);
  uint8_t name[kNameCapacity];
  size_t received = 0;
  const aErr err = system.getName(name, sizeof(name), &received);
  if (err) return err;
  info.deviceName.assign(reinterpret_cast<const char*>(name), received);
  return aErrNone;
}

linkType _discover_link_type(uint32_t serial) {
  LinkSearch search{serial, 0};
  aDiscovery_EnumerateModules(USB, _discovered_link, &search, kAllInterfaces);
  if (search.type == 0) aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kAllInterfaces);
  return search.type;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> list;
  const linkType both[2] = {USB, TCPIP};
  const linkType* types = type == 0 ? both : &type;
  const int typeCount = type == 0 ? 2 : 1;
  for (int i = 0; i < typeCount; ++i)
    aDiscovery_EnumerateModules(types[i], _discovered_device, &list, kAllInterfaces);
  // The Modules are made and configured here, so that any message comes from
  // this thread; the queries run on a few threads, each record written by
  // one of them only, and the list keeps its order.
  std::vector<std::unique_ptr<Module>> modules(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].modelName = aDefs_GetModelName(static_cast<uint8_t>(list[i].spec.model));
    auto module = std::make_unique<Module>(kDirectAddress, static_cast<uint8_t>(0));
    if (_disableEther(*module, m_display) == aErrNone) modules[i] = std::move(module);
  }
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < list.size(); i = next++)
      if (modules[i]) sQueryDevice(*modules[i], list[i]);
  };
  // This thread is one of the workers; the helpers are the rest.
  std::vector<std::thread> threads;
  const size_t helpers = std::min(kParallelQueries, list.size()) - (list.empty() ? 0 : 1);
  try {
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(worker);
  } catch (const std::system_error& e) {
    // Fewer helpers (none at worst) only make the queries take longer.
    Log::log(DEBUG_Updater, "discovery: %zu query threads only: %s\n", threads.size(), e.what());
  }
  worker();
  for (std::thread& t : threads) t.join();
  return list;
}

std::vector<DeviceInfo> Updater::Discover_TLNetwork_Devices(uint32_t routerSerial, linkType type) {
  std::vector<DeviceInfo> list;
  if (type == 0) type = _discover_link_type(routerSerial);
  linkSpec* found = type ? aDiscovery_FindModule(type, routerSerial, kAllInterfaces) : nullptr;
  if (!found) return list;
  const linkSpec routerSpec = *found;
  aLinkSpec_Destroy(&found);
  Log::log(DEBUG_Updater, "Found Link Module\n");

  Module router(kDirectAddress, static_cast<uint8_t>(0));
  if (_disableEther(router, m_display) != aErrNone) return list;
  aErr err = router.connectFromSpec(routerSpec);
  if (err) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Error %d on connectFromSpec", err);
    router.disconnect();
    return list;
  }
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  err = routerSystem.routeToMe(1);
  if (err) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Error %d on route to me", err);
    router.disconnect();
    return list;
  }
  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(3);
  const uint8_t probe[2] = {0, 0};
  for (unsigned address = 2; address <= 252; address += 2) {
    if (address == router.getModuleAddress()) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    if (bus.write(static_cast<uint8_t>(address), sizeof(probe), probe) != aErrNone) continue;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module target(static_cast<uint8_t>(address), false, 0);
    _disableEther(target, m_display);
    if (target.connectThroughLinkModule(&router) != aErrNone) continue;
    SystemClass system;
    system.init(&target, 0);
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) != aErrNone) {
      target.disconnect();
      continue;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    DeviceInfo info;
    info.spec.type = type;
    info.spec.serial_num = serial;
    info.spec.router = router.getModuleAddress();
    info.spec.router_serial_num = routerSerial;
    memcpy(info.spec.t.raw, routerSpec.t.raw, sizeof(info.spec.t.raw));
    info.networkAddress = static_cast<uint16_t>(address);
    info.build = _get_build_number(target);
    info.error = _get_version(target, info);
    uint8_t model = 0;
    const aErr modelErr = system.getModel(&model);
    if (modelErr == aErrNone) {
      info.spec.model = model;
      info.modelName = aDefs_GetModelName(model);
    } else {
      info.error = modelErr;
    }
    target.disconnect();
    list.push_back(info);
  }
  routerSystem.routeToMe(0);
  router.disconnect();
  return list;
}

std::vector<std::string> Updater::Unopened_USB_Devices() {
  aDiscoveryUnopened found[32];
  const uint32_t n = aDiscovery_UnopenedUSB(found, 32);
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < n; ++i) {
    char place[48];
    aLinkSpec_Place(&found[i].spec, place, sizeof place);
    const aErr e = found[i].error;
    const char* why = e == aErrPermission ? "permission denied: this user has no access to its device node"
                      : e == aErrBusy     ? "it is busy: another program holds it"
                                          : "it cannot be opened";
    char serial[32] = "serial number unknown";
    if (found[i].spec.serial_num != 0)
      snprintf(serial, sizeof serial, "serial number %08X", found[i].spec.serial_num);
    lines.push_back(std::string("A module on USB at ") + (place[0] ? place : "an unknown place") +
                    " could not be opened (" + serial + "): " + why + ".");
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (found[i].error != aErrPermission) continue;
    lines.push_back(
        "Give this user access to the modules on USB: install the udev rules of the package "
        "(70-updater.rules) and plug the module in again; a user not logged in at the machine needs "
        "the group plugdev (adduser NAME plugdev, then log in again).");
    break;
  }
  return lines;
}
