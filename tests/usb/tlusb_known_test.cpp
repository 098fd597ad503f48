// What an open learns about the bus: the serial strings it read on its walk
// are kept by bus and device address, so a later open passes by the modules
// known to be others and goes straight to one known to be the wanted module.
// The emulated devices count how often a host opened them.
#include <string>
#include <vector>

#include "tests/usb/usb_bus_fixture.h"

namespace {

class UsbKnownModules : public UsbBusTest {
 protected:
  void SetUp() override {
    UsbBusTest::SetUp();
    for (uint32_t serial : {0x1111AAAAu, 0x2222BBBBu, 0x3333CCCCu})
      devices_.push_back(Plug(sim::UsbDeviceSpec::Module(serial, 0x13)));
    for (sim::EmulatedUsbDevice* d : devices_) ASSERT_NE(d, nullptr);
    order_ = ListOrder(devices_);
    ASSERT_EQ(order_.size(), 3u);
  }
  sim::EmulatedUsbDevice* Device(const std::string& serial) {
    for (sim::EmulatedUsbDevice* d : devices_)
      if (d->Spec().serial == serial) return d;
    return nullptr;
  }
  std::vector<uint32_t> Opens() {
    std::vector<uint32_t> opens;
    for (const std::string& s : order_) opens.push_back(Device(s)->Opens());
    return opens;
  }
  // Opens the module with that serial text and closes it again.
  void OpenAndClose(const std::string& serial) {
    OpenedDevice d(serial.c_str());
    EXPECT_EQ(d.opened, aErrNone) << serial;
  }
  // The libusb device of an emulated one, from the shared context's list.
  void Note(const std::string& serialOf, const char* as) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(Tessaline_libusb_context(), &list);
    const int address = std::stoi(Device(serialOf)->DevNode().substr(17));
    for (ssize_t i = 0; i < n; ++i)
      if (libusb_get_device_address(list[i]) == address) tlusb_note_serial(list[i], as);
    if (n >= 0) libusb_free_device_list(list, 1);
  }

  std::vector<sim::EmulatedUsbDevice*> devices_;
  std::vector<std::string> order_;  // serials in the order the bus lists them
};

TEST_F(UsbKnownModules, AWalkLearnsTheSerialsItPassesAndLaterOpensSkipThem) {
  // The last module in list order: the walk opens all three.
  OpenAndClose(order_[2]);
  EXPECT_EQ(Opens(), (std::vector<uint32_t>{1, 1, 1}));
  // Now each open goes to its own module only.
  OpenAndClose(order_[2]);
  OpenAndClose(order_[0]);
  OpenAndClose(order_[1]);
  EXPECT_EQ(Opens(), (std::vector<uint32_t>{2, 2, 2}));
  // A module that is not there is still searched for among the unknown ones
  // only: none is left, so nothing is opened.
  OpenedDevice missing("99999999");
  EXPECT_EQ(missing.opened, aErrNotFound);
  EXPECT_EQ(Opens(), (std::vector<uint32_t>{2, 2, 2}));
}

TEST_F(UsbKnownModules, NotedSerialsAreUsedAndAWrongNoteDoesNotHideTheModule) {
  // What an enumeration noted: the wanted module is tried first.
  Note(order_[2], order_[2].c_str());
  OpenAndClose(order_[2]);
  EXPECT_EQ(Opens(), (std::vector<uint32_t>{0, 0, 1}));
  // A device noted under a serial it no longer has (its string is read when
  // it is tried) is learnt anew; the module is found all the same.
  Note(order_[0], order_[1].c_str());
  OpenAndClose(order_[1]);
  EXPECT_EQ(Opens(), (std::vector<uint32_t>{1, 1, 1}));
  // A fresh libusb context forgets everything.
  Tessaline_libusb_exit();
  OpenAndClose(order_[2]);
  EXPECT_EQ(Opens(), (std::vector<uint32_t>{2, 2, 2}));
}

}  // namespace
