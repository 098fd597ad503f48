// Fixture: virtual modules plugged into a fresh emulated USB bus, and device
// API Modules to reach them; the Modules go before the ports, the ports
// before the modules, and all of them before the bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/Module.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbModulePort.h"
#include "tests/api/api_peer_fixture.h"
#include "tests/usb/usb_bus_fixture.h"

class ApiUsbBusTest : public UsbBusTest {
 protected:
  // Plugs in a started virtual module with 64-byte endpoints.
  sim::VirtualModule* Add(const sim::VirtualModuleConfig& config) {
    modules_.push_back(std::make_unique<sim::VirtualModule>(config));
    ports_.push_back(std::make_unique<sim::UsbModulePort>(*bus_, *modules_.back(), 64));
    std::string error;
    EXPECT_TRUE(ports_.back()->Start(&error)) << error;
    EXPECT_TRUE(modules_.back()->Start());
    return modules_.back().get();
  }

  // Plugs in router with routed on its network (routed sends no heartbeats:
  // a module behind a router has no link of its own), connects a new Module
  // to the router on USB and behind, a Module at routed's address, through
  // it. Returns the router's Module.
  Corvanta::Tessaline::Module& ConnectRouted(sim::VirtualModuleConfig router, sim::VirtualModuleConfig routed,
                                             Corvanta::Tessaline::Module& behind) {
    routed.heartbeatMs = 0;
    router.network.push_back(routed);
    Add(router);
    users_.push_back(NewModule());
    Corvanta::Tessaline::Module& connected = *users_.back();
    EXPECT_EQ(connected.connect(USB, router.serial), aErrNone);
    EXPECT_EQ(behind.connectThroughLinkModule(&connected), aErrNone);
    return connected;
  }

  // A Module that connects directly (no network fallback).
  std::unique_ptr<Corvanta::Tessaline::Module> NewModule(uint8_t model = 0) {
    auto m = std::make_unique<Corvanta::Tessaline::Module>(2, model);
    EXPECT_EQ(m->setConfig(DirectConfig()), aErrNone);
    return m;
  }

  void TearDown() override {
    users_.clear();
    ports_.clear();
    modules_.clear();
    UsbBusTest::TearDown();
  }

  std::vector<std::unique_ptr<sim::VirtualModule>> modules_;
  std::vector<std::unique_ptr<sim::UsbModulePort>> ports_;
  std::vector<std::unique_ptr<Corvanta::Tessaline::Module>> users_;  // destroyed before the bus
};
