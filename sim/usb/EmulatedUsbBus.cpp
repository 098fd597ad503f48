// Emulated USB bus over a umockdev testbed. Each device gets a sysfs entry
// (with the "descriptors" attribute libusb reads) and a device node whose
// usbfs requests are answered on umockdev's worker thread (UsbfsDevice.cpp).
#include "sim/usb/EmulatedUsbBus.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "sim/usb/UsbDescriptors.h"
#include "sim/usb/UsbfsDevice.h"

namespace sim {

namespace {

using DeviceImpl = EmulatedUsbDevice::Impl;

// A file whose opening for writing the kernel refuses with "permission
// denied" to every user, root included (a read-only sysctl: root gets no
// override there). The node of a device the user may not open points to it,
// so libusb's open of the node fails as on a node without access rights.
constexpr const char* kNoAccessFile = "/proc/sys/kernel/osrelease";

// Points the node's file in the testbed at kNoAccessFile (denied) or makes
// it the plain empty file umockdev creates. False when that fails.
bool sSetNodeAccess(const std::string& nodeFile, bool denied) {
  const std::string temporary = nodeFile + ".new";
  unlink(temporary.c_str());
  if (denied) {
    if (symlink(kNoAccessFile, temporary.c_str()) != 0) return false;
  } else {
    FILE* file = fopen(temporary.c_str(), "w");
    if (!file) return false;
    fclose(file);
  }
  return rename(temporary.c_str(), nodeFile.c_str()) == 0;
}

}  // namespace

// --- Device ---------------------------------------------------------------

EmulatedUsbDevice::EmulatedUsbDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmulatedUsbDevice::~EmulatedUsbDevice() = default;

void EmulatedUsbDevice::SetHostHandlers(HostBytesHandler bytes, HostClaimHandler claim) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->onBytes = std::move(bytes);
  impl_->onClaim = std::move(claim);
}

void EmulatedUsbDevice::ToHost(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  if (!impl_->plugged) return;
  impl_->toHost.insert(impl_->toHost.end(), bytes, bytes + length);
  impl_->WakeHeldReaps();
  impl_->UpdateReadiness();
}

void EmulatedUsbDevice::FlushToHost() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->toHost.clear();
  impl_->UpdateReadiness();
}

void EmulatedUsbDevice::FailInTransfers(uint32_t n) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->failIn = n;
}
void EmulatedUsbDevice::StallInTransfers(uint32_t n) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->stallIn = n;
}
void EmulatedUsbDevice::FailOutTransfers(uint32_t n) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->failOut = n;
}
void EmulatedUsbDevice::StallOutTransfers(uint32_t n) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->stallOut = n;
}

void EmulatedUsbDevice::LimitOutTransfers(uint32_t n, size_t maxBytes) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->limitOut = n;
  impl_->limitOutBytes = maxBytes;
}

void EmulatedUsbDevice::HoldElsewhere(bool on) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->heldElsewhere = on;
}

bool EmulatedUsbDevice::DenyAccess(bool on) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // Access given back: the node is a FIFO again where it can be.
  const bool done = on ? sSetNodeAccess(impl_->nodeFile, true)
                       : impl_->MakeSignalNode() || sSetNodeAccess(impl_->nodeFile, false);
  if (!done) return false;
  impl_->denied = on;
  return true;
}

bool EmulatedUsbDevice::AccessDenied() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->denied;
}

std::vector<size_t> EmulatedUsbDevice::OutTransferSizes() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->outSizes;
}
void EmulatedUsbDevice::ClearOutTransferSizes() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->outSizes.clear();
}
uint32_t EmulatedUsbDevice::ClearHalts(uint8_t endpoint) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  auto it = impl_->clearHalts.find(endpoint);
  return it == impl_->clearHalts.end() ? 0 : it->second;
}
uint32_t EmulatedUsbDevice::Opens() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->opens;
}
uint32_t EmulatedUsbDevice::EmptyReaps() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->emptyReaps;
}
bool EmulatedUsbDevice::Claimed() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return !impl_->claims.empty();
}
bool EmulatedUsbDevice::Plugged() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->plugged;
}
const UsbDeviceSpec& EmulatedUsbDevice::Spec() const { return impl_->spec; }
std::string EmulatedUsbDevice::DevNode() const { return impl_->devNode; }

// --- Bus ----------------------------------------------------------------------

struct EmulatedUsbBus::Impl {
  std::mutex lock;  // serialises testbed changes
  UMockdevTestbed* testbed = nullptr;
  int nextDevnum = 2;  // 1 is the root hub
  std::vector<std::unique_ptr<EmulatedUsbDevice>> devices;

  bool AddDevice(const std::shared_ptr<DeviceImpl>& d, std::string* error) {
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", d->devnum);
    d->devNode = node;
    d->sysPath = "/sys/devices/usb1/1-" + std::to_string(d->port);
    d->handler = UsbfsHandlerNew(d);
    GError* err = nullptr;
    // The handler must be attached before the device (and its uevent) exists.
    if (!umockdev_testbed_attach_ioctl(testbed, node, d->handler, &err)) {
      if (error) *error = std::string("cannot attach the device node: ") + err->message;
      g_error_free(err);
      return false;
    }
    std::string text = "P: /devices/usb1/1-" + std::to_string(d->port) + "\n" +
                       "N: bus/usb/001/" + std::string(node + 17) + "\n" +
                       "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                       "E: BUSNUM=001\nE: DEVNUM=" + std::string(node + 17) + "\n" +
                       "E: DEVNAME=" + node + "\n" +
                       "A: busnum=1\\n\nA: devnum=" + std::to_string(d->devnum) + "\\n\n" +
                       "A: bConfigurationValue=1\\n\nA: speed=480\\n\n" +
                       // The kernel reads the serial string once at plug-in and shows it.
                       (d->spec.serialInSysfs && !d->spec.serial.empty()
                            ? "A: serial=" + d->spec.serial + "\\n\n"
                            : std::string()) +
                       "H: descriptors=" + HexText(d->deviceDescriptor) +
                       HexText(d->configDescriptor) + "\n";
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &err)) {
      if (error) *error = std::string("cannot add the device: ") + err->message;
      g_error_free(err);
      umockdev_testbed_detach_ioctl(testbed, node, nullptr);
      return false;
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    d->nodeFile = std::string(root) + node;
    g_free(root);
    {
      // Where no FIFO can be made, the plain node polls as always ready.
      std::lock_guard<std::mutex> holdDevice(d->lock);
      d->MakeSignalNode();
    }
    if (d->denied && !sSetNodeAccess(d->nodeFile, true)) {
      if (error) *error = "cannot take the access rights from the device node: " + d->nodeFile;
      return false;
    }
    return true;
  }
};

EmulatedUsbBus::EmulatedUsbBus() : impl_(new Impl) {
  impl_->testbed = umockdev_testbed_new();
  // The root hub: not a module, never opened.
  const std::vector<uint8_t> hub = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6B,
                                    0x1D, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  const std::vector<uint8_t> hubConfig = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,
                                          0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
                                          0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0C};
  const std::string text =
      "P: /devices/usb1\nN: bus/usb/001/001\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
      "E: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=001\nE: DEVNAME=/dev/bus/usb/001/001\n"
      "A: busnum=1\\n\nA: devnum=1\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n"
      "H: descriptors=" + HexText(hub) + HexText(hubConfig) + "\n";
  umockdev_testbed_add_from_string(impl_->testbed, text.c_str(), nullptr);
}

EmulatedUsbBus::~EmulatedUsbBus() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // A request still under way holds its device until it is answered.
  for (auto& device : impl_->devices)
    umockdev_testbed_detach_ioctl(impl_->testbed, device->impl_->devNode.c_str(), nullptr);
  impl_->devices.clear();
  g_object_unref(impl_->testbed);
}

UMockdevTestbed* EmulatedUsbBus::Testbed() const { return impl_->testbed; }

bool EmulatedUsbBus::PreloadActive() {
  // umockdev_in_mock_environment() caches its first answer; ask the testbed
  // for a file only the preload library can show.
  UMockdevTestbed* probe = umockdev_testbed_new();
  umockdev_testbed_add_from_string(probe, "P: /devices/probe\nE: SUBSYSTEM=probe\n", nullptr);
  const bool active = access("/sys/devices/probe/uevent", F_OK) == 0;
  g_object_unref(probe);
  return active;
}

EmulatedUsbDevice* EmulatedUsbBus::Plug(const UsbDeviceSpec& spec, std::string* error) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  auto d = std::make_shared<DeviceImpl>();
  d->spec = spec;
  d->deviceDescriptor = DeviceDescriptor(spec);
  d->configDescriptor = ConfigDescriptor(spec);
  int port = 1;
  for (auto& other : impl_->devices) port = std::max(port, other->impl_->port + 1);
  d->port = port;
  d->devnum = impl_->nextDevnum++;
  if (!impl_->AddDevice(d, error)) return nullptr;
  impl_->devices.emplace_back(new EmulatedUsbDevice(d));
  return impl_->devices.back().get();
}

void EmulatedUsbBus::Unplug(EmulatedUsbDevice* device) {
  if (!device) return;
  std::lock_guard<std::mutex> hold(impl_->lock);
  DeviceImpl* d = device->impl_.get();
  {
    std::lock_guard<std::mutex> holdDevice(d->lock);
    if (!d->plugged) return;
    d->plugged = false;
    d->toHost.clear();
    d->FailPending();
    d->UpdateReadiness();
  }
  umockdev_testbed_remove_device(impl_->testbed, d->sysPath.c_str());
}

EmulatedUsbDevice* EmulatedUsbBus::Replug(EmulatedUsbDevice* device, const UsbDeviceSpec& spec,
                                          std::string* error) {
  if (!device) return nullptr;
  Unplug(device);
  std::lock_guard<std::mutex> hold(impl_->lock);
  auto d = std::make_shared<DeviceImpl>();
  d->spec = spec;
  d->deviceDescriptor = DeviceDescriptor(spec);
  d->configDescriptor = ConfigDescriptor(spec);
  d->port = device->impl_->port;
  d->devnum = impl_->nextDevnum++;
  {
    // The peer moves to the new device; the old one (and a host's stale
    // handle on it) no longer reaches it.
    std::lock_guard<std::mutex> holdOld(device->impl_->lock);
    d->onBytes = std::move(device->impl_->onBytes);
    d->onClaim = std::move(device->impl_->onClaim);
    // The user's access rights come from the node's rules, which apply to
    // the new device as well.
    d->denied = device->impl_->denied;
    device->impl_->onBytes = nullptr;
    device->impl_->onClaim = nullptr;
  }
  if (!impl_->AddDevice(d, error)) return nullptr;
  impl_->devices.emplace_back(new EmulatedUsbDevice(d));
  return impl_->devices.back().get();
}

}  // namespace sim
