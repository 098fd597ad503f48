// The i.MX recovery target: ROM carriers, then the RAM loader as a module.
#include "sim/sdp/ImxRecoveryTarget.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/module/VirtualModule.h"
#include "sim/sdp/SdpHidDevice.h"
#include "sim/sdp/SdpRom.h"
#include "sim/sdp/SdpSerialLine.h"
#include "sim/usb/EmulatedUsbBus.h"
#include "sim/usb/UsbModulePort.h"

namespace sim {

// Held through a shared_ptr so the jump handler and the hand-over thread can use it by raw
// pointer. lock guards handover, module, port and loaderUp.
struct ImxRecoveryTarget::State {
  EmulatedUsbBus* bus = nullptr;
  ImxRecoveryConfig config;
  SdpRom rom;
  std::unique_ptr<SdpHidDevice> hid;
  std::unique_ptr<SdpSerialLine> line;
  std::unique_ptr<VirtualModule> module;
  std::unique_ptr<UsbModulePort> port;
  std::thread handover;
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  bool loaderUp = false;

  // The ROM's carrier leaves, the RAM loader enumerates on USB.
  void HandOver() {
    // The ROM's HID node is removed before the RAM loader's USB device appears.
    if (hid) hid->Remove();
    VirtualModuleConfig c;
    c.serial = config.moduleSerial;
    c.model = config.model;
    c.startInLoader = true;
    c.loaderSerial = 0xDEADDEAD;
    c.uniqueId = config.uniqueId;
    c.heartbeatMs = config.heartbeatMs;
    c.name = "iMX RAM loader";
    auto m = std::make_unique<VirtualModule>(c);
    auto p = std::make_unique<UsbModulePort>(*bus, *m, 512);
    std::string error;
    // On failure the partial module and port are destroyed here, loaderUp stays false, and
    // WaitForLoader runs out its timeout.
    if (!p->Start(&error) || !m->Start()) return;
    // The new objects are published under the lock so LoaderDevice, LoaderModule and WaitForLoader
    // see them only complete.
    std::lock_guard<std::mutex> hold(lock);
    module = std::move(m);
    port = std::move(p);
    loaderUp = true;
    changed.notify_all();
  }
};

ImxRecoveryTarget::ImxRecoveryTarget(EmulatedUsbBus& bus, const ImxRecoveryConfig& config)
    : s_(std::make_shared<State>()) {
  s_->bus = &bus;
  s_->config = config;
}

ImxRecoveryTarget::~ImxRecoveryTarget() {
  // Clearing the handler first ensures that no jump can start a hand-over thread after it has been
  // taken below.
  s_->rom.SetJumpHandler(nullptr);
  std::thread handover;
  {
    std::lock_guard<std::mutex> hold(s_->lock);
    // The thread is moved out under the lock but joined outside it, because HandOver itself takes
    // the lock.
    handover = std::move(s_->handover);
  }
  if (handover.joinable()) handover.join();
  if (s_->line) s_->line->Stop();
  // The USB port goes before the module is stopped.
  s_->port.reset();
  if (s_->module) s_->module->Stop();
}

bool ImxRecoveryTarget::Start(std::string* error) {
  State* s = s_.get();
  // The jump arrives on a carrier's own thread (umockdev's worker for HID),
  // which must not wait for the testbed changes of the hand-over.
  s_->rom.SetJumpHandler([s](uint32_t) {
    std::lock_guard<std::mutex> hold(s->lock);
    // Only the first jump starts a hand-over; the thread stays joinable until the destructor joins
    // it, so later jumps are ignored.
    if (!s->handover.joinable()) s->handover = std::thread([s] { s->HandOver(); });
  });
  if (s_->config.hid) {
    s_->hid = std::make_unique<SdpHidDevice>(s_->rom, s_->bus->Testbed());
    return s_->hid->Start(error);
  }
  s_->line = std::make_unique<SdpSerialLine>(s_->rom);
  s_->line->SetPacing(s_->config.pacing);
  return s_->line->Start(error);
}

std::string ImxRecoveryTarget::Port() const { return s_->line ? s_->line->Path() : std::string("USB"); }
SdpRom& ImxRecoveryTarget::Rom() { return s_->rom; }

bool ImxRecoveryTarget::WaitForLoader(uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> hold(s_->lock);
  // The predicate rechecks loaderUp, so a hand-over that already finished returns true at once.
  return s_->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return s_->loaderUp; });
}

EmulatedUsbDevice* ImxRecoveryTarget::LoaderDevice() const {
  std::lock_guard<std::mutex> hold(s_->lock);
  return s_->port ? s_->port->Device() : nullptr;
}

VirtualModule* ImxRecoveryTarget::LoaderModule() const {
  std::lock_guard<std::mutex> hold(s_->lock);
  return s_->module.get();
}

}  // namespace sim
