// A routing module with modules on its I2C network: the probe, packets
// travelling over the router's link, and a routed module's restart.
#include <gtest/gtest.h>

#include "tests/sim/ModuleTestSupport.h"

using simtest::Bytes;
using simtest::Hex;
using simtest::Packet;
using simtest::Rig;

namespace {

sim::VirtualModuleConfig RouterConfig() {
  sim::VirtualModuleConfig c;
  c.serial = 0x0000A000;
  c.address = 2;
  // Heartbeats are off, so the only packets on the link are replies to what the tests send.
  c.heartbeatMs = 0;
  // Two modules sit on the router's I2C network at addresses 4 and 6. Each serial adds its address
  // to 0x0000B000, so module 4 reports 0x0000B004. Their 150 ms restart is what the restart test
  // waits through.
  for (uint8_t a : {4, 6}) {
    sim::VirtualModuleConfig m;
    m.serial = 0x0000B000u + a;
    m.address = a;
    m.model = 0x20;
    m.restartMs = 150;
    c.network.push_back(m);
  }
  return c;
}

// Probes are sent to the router's own address 2, with the probed network address as the third
// payload byte; the reply echoes that address back.
Bytes Probe(uint8_t address) { return Packet(2, {0x08, 0x00, address, 0x02, 0x03, 0x00, 0x00}); }

}  // namespace

TEST(ModuleNetwork, ProbeFindsExactlyTheModulesOnTheBus) {
  Rig rig(RouterConfig());
  // Each case pairs a probed address with the status byte its reply must carry: 0x00 for the
  // configured modules at 4 and 6, and 0x86 for the empty addresses 8 and 0x40.
  struct Case {
    uint8_t address;
    uint8_t status;
  } cases[] = {{4, 0x00}, {6, 0x00}, {8, 0x86}, {0x40, 0x86}};
  for (const Case& c : cases) {
    rig.Send(Probe(c.address));
    EXPECT_EQ(Hex(*rig.out.Next()), Hex(Packet(2, {0x08, 0x00, c.address, 0x00, c.status})))
        << int(c.address);
  }
}

TEST(ModuleNetwork, I2CRegistersOfAModuleReadBack) {
  Rig rig(RouterConfig());
  // Writes AA BB to the module at 4. The read at address 5 below returns those same two bytes, so
  // it reaches the same module.
  rig.Send(Packet(2, {0x08, 0x00, 0x04, 0x03, 0x03, 0x10, 0xAA, 0xBB}));
  EXPECT_EQ(Hex(*rig.out.Next()), "02 05 08 00 04 00 00");
  rig.Send(Packet(2, {0x08, 0x00, 0x04, 0x01, 0x03, 0x10}));
  EXPECT_EQ(Hex(*rig.out.Next()), "02 05 08 00 04 00 00");
  rig.Send(Packet(2, {0x08, 0x00, 0x05, 0x02, 0x03}));
  EXPECT_EQ(Hex(*rig.out.Next()), "02 07 08 00 05 02 00 AA BB");
  rig.Send(Packet(2, {0x08, 0x00, 0x09, 0x02, 0x03}));  // nobody at 8
  EXPECT_EQ(Hex(*rig.out.Next()), "02 05 08 00 09 00 86");
  rig.Send(Packet(2, {0x08, 0x00, 0x04, 0x05, 0x03, 0x10}));  // length disagrees with data
  EXPECT_EQ(Hex(*rig.out.Next()), "02 05 08 00 04 00 8E");
}

TEST(ModuleNetwork, RoutedPacketsFlowOnlyWhileRouting) {
  Rig rig(RouterConfig());
  // This request is addressed to module 4 itself rather than to the router, so it is answered only
  // while the router forwards traffic.
  const Bytes askSerial4 = Packet(4, {0x03, 0x49, 0x20});
  rig.Send(askSerial4);
  EXPECT_FALSE(rig.out.Next(150)) << "no routing before the route packet";

  // A route packet to address 0xAF with argument 1. From here on, requests for network modules
  // reach them, and their replies come back over the router's link.
  rig.Send(Packet(0xAF, {0x01}));
  rig.Send(askSerial4);
  EXPECT_EQ(Hex(*rig.out.Next()), "04 07 03 09 00 00 00 B0 04");
  rig.Send(Packet(6, {0x03, 0x42, 0x20}));  // a routed module reports the router
  EXPECT_EQ(Hex(*rig.out.Next()), "06 04 03 02 00 02");
  rig.Send(Packet(2, {0x03, 0x49, 0x20}));  // the router answers for itself
  EXPECT_EQ(Hex(*rig.out.Next()), "02 07 03 09 00 00 00 A0 00");
  rig.Send(Packet(0xAD, {}));  // the address query names the router
  EXPECT_EQ(Hex(*rig.out.Next()), "02 00");

  rig.Send(Packet(2, {0x03, 0x94, 0x20, 0x00}));  // route-to-me off
  EXPECT_EQ(Hex(*rig.out.Next()), "02 03 03 D4 00");
  rig.Send(askSerial4);
  EXPECT_FALSE(rig.out.Next(150));
  rig.Send(Packet(2, {0x03, 0x94, 0x20, 0x01}));
  EXPECT_EQ(Hex(*rig.out.Next()), "02 03 03 D4 00");
  rig.Send(askSerial4);
  EXPECT_EQ(Hex(*rig.out.Next()), "04 07 03 09 00 00 00 B0 04");
}

TEST(ModuleNetwork, RoutedModuleRestartsIntoItsLoaderBehindTheRouter) {
  Rig rig(RouterConfig());
  // Routing is switched on first, so the restart command sent next to address 4 reaches the
  // network module through the router.
  rig.Send(Packet(0xAF, {0x01}));
  rig.Send(Packet(4, {0x5F, 0x02}));
  // Restart progress is read from the network module's own mode, because the router's link never
  // leaves or returns.
  sim::VirtualModule* m = rig.module.NetworkModule(4);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->WaitForMode(sim::ModuleMode::Restarting, 1000));
  rig.Send(Probe(4));
  EXPECT_EQ(Hex(*rig.out.NextWith({0x08})), "02 05 08 00 04 00 86") << "gone while restarting";
  // Back in its loader it says nothing unasked and answers through the
  // router; the router's own link never dropped.
  ASSERT_TRUE(m->WaitForMode(sim::ModuleMode::Loader, 2000));
  EXPECT_FALSE(rig.out.Next(300));
  EXPECT_EQ(rig.out.EventCount(), 0u);
  rig.Send(Packet(4, {0x49, 0xFF}));
  // The build field ends in 03 E8, which is 1000, and it comes from the module's loader reached
  // through the router.
  EXPECT_EQ(Hex(*rig.out.NextWith({0x49, 0xFF})), "04 06 49 FF 00 00 03 E8");
  rig.Send(Probe(4));
  // Once the module is back, the probe finds it at 4 again with status 0x00.
  EXPECT_EQ(Hex(*rig.out.NextWith({0x08})), "02 05 08 00 04 00 00");
}
