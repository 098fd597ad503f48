// Which USB devices are modules, which interface carries the link, and how
// opening fails.
#include <libusb.h>

#include <ostream>
#include <vector>

#include "common/aStreamusb.h"
#include "common/discover.h"
#include "tests/usb/usb_bus_fixture.h"

namespace {

// Each row patches one of vendor, product or serial string onto an otherwise standard module spec;
// the two expected outcomes are checked independently, so a device could in principle open yet go
// unlisted, or the reverse.
struct RecognitionCase {
  const char* name;
  uint16_t vendor;
  uint16_t product;
  const char* serialString;
  aErr openResult;  // opening serial 0x1234ABCD
  bool reported;    // by the USB enumeration
};

// gtest calls this to describe a failing parameter, so the case name appears in the report instead
// of a raw dump of the struct's bytes.
void PrintTo(const RecognitionCase& c, std::ostream* os) { *os << c.name; }

// Read together, the rows expect a module to need vendor 0x24FF, a product with bit 15 clear
// (0x7FFF passes, 0x8000 and 0x8001 fail) and a serial string of exactly eight upper-case
// hexadecimal digits; anything else is neither openable nor listed.
const RecognitionCase kRecognition[] = {
    {"module", 0x24FF, 0x0013, "1234ABCD", aErrNone, true},
    {"highest module product", 0x24FF, 0x7FFF, "1234ABCD", aErrNone, true},
    {"product 0x8000", 0x24FF, 0x8000, "1234ABCD", aErrNotFound, false},
    {"product 0x8001", 0x24FF, 0x8001, "1234ABCD", aErrNotFound, false},
    {"other vendor", 0x1D6B, 0x0013, "1234ABCD", aErrNotFound, false},
    {"lower-case serial", 0x24FF, 0x0013, "1234abcd", aErrNotFound, false},
    {"seven characters", 0x24FF, 0x0013, "234ABCD", aErrNotFound, false},
    {"nine characters", 0x24FF, 0x0013, "1234ABCD0", aErrNotFound, false},
    {"not hexadecimal", 0x24FF, 0x0013, "1234ABCG", aErrNotFound, false},
    {"no serial string", 0x24FF, 0x0013, "", aErrNotFound, false},
};

// The callback receives only a pointer, so each spec is copied into this vector to stay readable
// after the enumeration has returned.
struct Found {
  std::vector<linkSpec> specs;
};

// Every spec is marked as counted, so the count the enumeration returns should equal the number of
// specs collected, which the test checks against each other.
bool sCollect(const linkSpec* spec, bool* pbCounted, void* ref) {
  static_cast<Found*>(ref)->specs.push_back(*spec);
  *pbCounted = true;
  return true;
}

class Recognition : public UsbBusTest,
                    public ::testing::WithParamInterface<RecognitionCase> {};

// Opening and enumeration are both run on the same plugged device, so one row checks both paths
// against the same recognition rules.
TEST_P(Recognition, OpenAndEnumerate) {
  const RecognitionCase& c = GetParam();
  // Starts from a working module with serial 0x1234ABCD and model 0x13, then overrides only the
  // fields under test so any failure is due to them.
  sim::UsbDeviceSpec spec = sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13);
  spec.vendor = c.vendor;
  spec.product = c.product;
  spec.serial = c.serialString;
  sim::EmulatedUsbDevice* device = Plug(spec);
  ASSERT_NE(device, nullptr);

  // A non-null dummy value, so the next checks prove the call writes nullptr on failure rather
  // than leaving the pointer untouched.
  aStreamRef stream = reinterpret_cast<aStreamRef>(1);
  EXPECT_EQ(aStream_CreateUSB(0x1234ABCD, &stream), c.openResult);
  EXPECT_EQ(stream != nullptr, c.openResult == aErrNone);
  // Only a successful open yields a stream to destroy; destroying it releases the claim before
  // enumeration runs.
  if (stream) EXPECT_EQ(aStream_Destroy(&stream), aErrNone);

  Found found;
  // The count is a uint8_t, which is enough for the one or zero devices expected here.
  const uint8_t count = aDiscovery_EnumerateUSB(USB, sCollect, &found);
  EXPECT_EQ(count, c.reported ? 1 : 0);
  ASSERT_EQ(found.specs.size(), c.reported ? 1u : 0u);
  if (c.reported) {
    const linkSpec& s = found.specs[0];
    EXPECT_EQ(s.type, USB);
    EXPECT_EQ(s.serial_num, 0x1234ABCDu);
    EXPECT_EQ(s.t.usb.usb_id, 0x1234ABCDu);
    // The model is the product's low byte: product 0x0013 gives 0x13, and 0x7FFF gives 0xFF.
    EXPECT_EQ(s.model, c.product & 0xFFu);
    // A module attached directly over USB reports no module address, router or router serial, so
    // all three are zero.
    EXPECT_EQ(s.module, 0u);
    EXPECT_EQ(s.router, 0u);
    EXPECT_EQ(s.router_serial_num, 0u);
  }
  // A device that is not a module is never even opened.
  if (c.vendor != 0x24FF || (c.product & 0x8000)) EXPECT_EQ(device->Opens(), 0u);
}

// Case names become part of gtest test names.
INSTANTIATE_TEST_SUITE_P(Usb, Recognition, ::testing::ValuesIn(kRecognition),
                         [](const auto& info) {
                           // Test names may contain only letters, digits and underscores, so every
                           // other character becomes '_': "lower-case serial" turns into
                           // "lower_case_serial".
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// --- Link interface search ------------------------------------------------

using sim::UsbEndpointSpec;
using sim::UsbInterfaceSpec;

// Only name, interfaces and result are required; the defaulted zeros let failing cases leave out
// the endpoint details, which are checked only when result is aErrNone.
struct InterfaceCase {
  const char* name;
  std::vector<UsbInterfaceSpec> interfaces;
  aErr result;
  uint8_t interfaceNumber = 0, inEndpoint = 0, outEndpoint = 0;
  uint16_t inMaxPacket = 0, outMaxPacket = 0;
};

void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.name; }

// Builds one interface descriptor from its number, alternate setting, class, subclass and protocol
// triple and its endpoints, keeping the case table compact.
UsbInterfaceSpec Iface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t sub,
                       uint8_t proto, std::vector<UsbEndpointSpec> endpoints) {
  UsbInterfaceSpec i;
  i.number = number;
  i.alternate = alternate;
  i.interfaceClass = cls;
  i.subClass = sub;
  i.protocol = proto;
  i.endpoints = std::move(endpoints);
  return i;
}

// Endpoint address 0x81 has bit 7 set and so is IN, 0x01 is OUT; type 2 is bulk in USB
// descriptors, and both have 64-byte packets.
const std::vector<UsbEndpointSpec> kBulk64 = {{0x81, 2, 64}, {0x01, 2, 64}};

// The cases expect the link interface to be class 0xFF, subclass 0x88, protocol 0x10, with a
// single differing field giving aErrConfiguration. When two interfaces match, the later one is
// claimed. An alternate setting is searched too, interrupt endpoints (type 3) serve as well as
// bulk, and a match without a usable OUT endpoint fails, whether it has none or only an
// isochronous one (type 1).
std::vector<InterfaceCase> InterfaceCases() {
  return {
      {"link_interface", {Iface(0, 0, 0xFF, 0x88, 0x10, kBulk64)}, aErrNone, 0, 0x81, 0x01, 64, 64},
      {"wrong_class", {Iface(0, 0, 0x08, 0x88, 0x10, kBulk64)}, aErrConfiguration},
      {"wrong_subclass", {Iface(0, 0, 0xFF, 0x87, 0x10, kBulk64)}, aErrConfiguration},
      {"wrong_protocol", {Iface(0, 0, 0xFF, 0x88, 0x11, kBulk64)}, aErrConfiguration},
      {"last_match_wins",
       {Iface(0, 0, 0xFF, 0x88, 0x10, kBulk64),
        Iface(1, 0, 0xFF, 0x88, 0x10, {{0x82, 2, 512}, {0x02, 2, 512}})},
       aErrNone, 1, 0x82, 0x02, 512, 512},
      {"after_vendor_interface",
       {Iface(0, 0, 0xFF, 0x00, 0x00, {{0x83, 2, 64}, {0x03, 2, 64}}),
        Iface(1, 0, 0xFF, 0x88, 0x10, {{0x84, 2, 512}, {0x04, 2, 64}})},
       aErrNone, 1, 0x84, 0x04, 512, 64},
      {"alternate_setting",
       {Iface(0, 0, 0xFF, 0x00, 0x00, {}), Iface(0, 1, 0xFF, 0x88, 0x10, kBulk64)},
       aErrNone, 0, 0x81, 0x01, 64, 64},
      {"interrupt_endpoints", {Iface(0, 0, 0xFF, 0x88, 0x10, {{0x85, 3, 16}, {0x05, 3, 16}})},
       aErrNone, 0, 0x85, 0x05, 16, 16},
      {"no_out_endpoint", {Iface(0, 0, 0xFF, 0x88, 0x10, {{0x81, 2, 64}})}, aErrConfiguration},
      {"isochronous_out_ignored",
       {Iface(0, 0, 0xFF, 0x88, 0x10, {{0x81, 2, 64}, {0x01, 1, 64}})}, aErrConfiguration},
  };
}

class InterfaceSearch : public UsbBusTest,
                        public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(InterfaceSearch, ClaimsTheLastMatch) {
  const InterfaceCase& c = GetParam();
  sim::UsbDeviceSpec spec = sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13);
  spec.interfaces = c.interfaces;
  sim::EmulatedUsbDevice* device = Plug(spec);
  ASSERT_NE(device, nullptr);

  // Opens by serial string on the libusb path; the record is closed and destroyed when d leaves
  // scope.
  OpenedDevice d("1234ABCD");
  EXPECT_EQ(d.opened, c.result);
  if (c.result == aErrNone) {
    // A successful open leaves the record READY and holding the chosen interface number, endpoint
    // addresses and packet sizes.
    EXPECT_EQ(d.device->state, static_cast<uint32_t>(TLUSB_STATE_READY));
    EXPECT_EQ(d.device->interfaceNumber, c.interfaceNumber);
    EXPECT_EQ(d.device->inEndpoint, c.inEndpoint);
    EXPECT_EQ(d.device->outEndpoint, c.outEndpoint);
    EXPECT_EQ(d.device->inMaxPacket, c.inMaxPacket);
    EXPECT_EQ(d.device->outMaxPacket, c.outMaxPacket);
    EXPECT_TRUE(device->Claimed());
  } else {
    // A failed open must undo itself completely: the record is CLOSED with no handle, and the
    // emulated device shows no claimed interface.
    EXPECT_EQ(d.device->state, static_cast<uint32_t>(TLUSB_STATE_CLOSED));
    EXPECT_EQ(d.device->handle, nullptr);
    EXPECT_FALSE(device->Claimed());
  }
}

// These case names are already valid identifiers, so they are used unchanged.
INSTANTIATE_TEST_SUITE_P(Usb, InterfaceSearch, ::testing::ValuesIn(InterfaceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Opening and states ---------------------------------------------------

using UsbOpen = UsbBusTest;

// A zero serial and a null output pointer are both rejected as aErrParam, and the output is
// cleared to nullptr even on that early rejection.
TEST_F(UsbOpen, StreamArguments) {
  aStreamRef stream = reinterpret_cast<aStreamRef>(1);
  EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(aStream_CreateUSB(0x1234ABCD, nullptr), aErrParam);
  EXPECT_EQ(aStream_CreateUSB(0x1234ABCD, &stream), aErrNotFound);  // empty bus
  EXPECT_EQ(stream, nullptr);
}

// Two modules share the bus, but only the one whose serial was asked for is claimed, and
// destroying its stream releases it again.
TEST_F(UsbOpen, FindsTheWantedSerialAmongSeveral) {
  sim::EmulatedUsbDevice* a = Plug(sim::UsbDeviceSpec::Module(0x11111111, 0x13));
  sim::EmulatedUsbDevice* b = Plug(sim::UsbDeviceSpec::Module(0x22222222, 0x13));
  ASSERT_TRUE(a && b);
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x22222222, &stream), aErrNone);
  EXPECT_TRUE(b->Claimed());
  EXPECT_FALSE(a->Claimed());
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  EXPECT_FALSE(b->Claimed());  // deleting the stream releases the module
}

// usbfs claims belong to the open file: a second open of the device node is
// what another process holding the module looks like to the kernel.
TEST_F(UsbOpen, ModuleClaimedElsewhereIsBusy) {
  ASSERT_NE(Plug(sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13)), nullptr);
  // Uses the library's own shared context so the device list matches what aStream_CreateUSB sees.
  libusb_context* context = Tessaline_libusb_context();
  ASSERT_NE(context, nullptr);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context, &list);
  libusb_device_handle* other = nullptr;
  // Stops at the first recognized device, since only one module is plugged.
  for (ssize_t i = 0; i < n && !other; ++i)
    if (is_tessaline_device(list[i])) ASSERT_EQ(libusb_open(list[i], &other), 0);
  // libusb_open holds its own reference to the device, so the list can be freed with unref while
  // the handle stays usable.
  libusb_free_device_list(list, 1);
  ASSERT_NE(other, nullptr);
  // Claiming interface 0 on this second handle stands in for another process holding the module.
  ASSERT_EQ(libusb_claim_interface(other, 0), 0);

  aStreamRef stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x1234ABCD, &stream), aErrBusy);
  EXPECT_EQ(stream, nullptr);

  // Once the other holder lets go, the same open succeeds, so the busy result depends only on the
  // current claim.
  libusb_release_interface(other, 0);
  libusb_close(other);
  EXPECT_EQ(aStream_CreateUSB(0x1234ABCD, &stream), aErrNone);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// Nor can another open write to the link while one holds it: the request
// on its bulk endpoint is refused and the bytes never reach the module.
TEST_F(UsbOpen, BulkRequestOnAnotherOpensInterfaceIsRefused) {
  sim::EmulatedUsbDevice* device = Plug(sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13));
  ASSERT_NE(device, nullptr);
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x1234ABCD, &stream), aErrNone);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(Tessaline_libusb_context(), &list);
  libusb_device_handle* other = nullptr;
  for (ssize_t i = 0; i < n && !other; ++i)
    if (is_tessaline_device(list[i])) ASSERT_EQ(libusb_open(list[i], &other), 0);
  libusb_free_device_list(list, 1);
  ASSERT_NE(other, nullptr);
  // Clears earlier records so any OUT transfer from the foreign handle would show up in the check
  // below.
  device->ClearOutTransferSizes();
  uint8_t bytes[4] = {1, 2, 3, 4};
  int done = 0;
  // The foreign handle has not claimed the interface; a negative libusb error is expected within
  // the 500 ms timeout.
  EXPECT_LT(libusb_bulk_transfer(other, 0x01, bytes, sizeof bytes, &done, 500), 0);
  EXPECT_TRUE(device->OutTransferSizes().empty());
  libusb_close(other);
  // The refused request and the close of the foreign handle leave the stream's own claim in place.
  EXPECT_TRUE(device->Claimed());
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// A module the user may not open (its device node gives no access) is
// listed on the bus, but opening it fails as permission denied, also after
// it re-enumerates; the module beside it works as usual.
TEST_F(UsbOpen, ModuleWithoutAccessIsListedButCannotBeOpened) {
  sim::EmulatedUsbDevice* denied = Plug(sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13));
  sim::EmulatedUsbDevice* free = Plug(sim::UsbDeviceSpec::Module(0x0000BEEF, 0x04));
  ASSERT_TRUE(denied && free);
  ASSERT_TRUE(denied->DenyAccess(true));
  // Denying access does not hide the device: both serials are still listed.
  EXPECT_EQ(ListOrder({denied, free}).size(), 2u);

  // libusb's answers to opening each of the two devices.
  auto opens = [](sim::EmulatedUsbDevice* a, sim::EmulatedUsbDevice* b) {
    std::vector<int> results;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(Tessaline_libusb_context(), &list);
    for (sim::EmulatedUsbDevice* d : {a, b}) {
      // Stays LIBUSB_ERROR_NOT_FOUND if no listed device has this device's address.
      int result = LIBUSB_ERROR_NOT_FOUND;
      for (ssize_t i = 0; i < n; ++i) {
        // The text after the first 17 characters of the device node path is parsed as the device
        // address, matched against the address libusb reports.
        if (std::stoi(d->DevNode().substr(17)) != libusb_get_device_address(list[i])) continue;
        libusb_device_handle* handle = nullptr;
        result = libusb_open(list[i], &handle);
        if (handle) libusb_close(handle);
      }
      results.push_back(result);
    }
    // The list is freed only when listing succeeded, since a negative n means no list was
    // allocated.
    if (n >= 0) libusb_free_device_list(list, 1);
    return results;
  };
  EXPECT_EQ(opens(denied, free), (std::vector<int>{LIBUSB_ERROR_ACCESS, LIBUSB_SUCCESS}));
  aStreamRef stream = nullptr;
  // Only failure is required here, not a particular error code.
  EXPECT_NE(aStream_CreateUSB(0x1234ABCD, &stream), aErrNone);
  EXPECT_EQ(stream, nullptr);
  ASSERT_EQ(aStream_CreateUSB(0x0000BEEF, &stream), aErrNone);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);

  // Re-enumerating with the same spec yields a new device object; the denial carries over to it.
  sim::EmulatedUsbDevice* back = bus_->Replug(denied, denied->Spec());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->AccessDenied());
  Tessaline_libusb_exit();  // a fresh context sees the new device at once
  EXPECT_EQ(opens(back, free), (std::vector<int>{LIBUSB_ERROR_ACCESS, LIBUSB_SUCCESS}));

  // With access restored, both devices open, and so does a stream to the first module.
  ASSERT_TRUE(back->DenyAccess(false));
  EXPECT_EQ(opens(back, free), (std::vector<int>{LIBUSB_SUCCESS, LIBUSB_SUCCESS}));
  ASSERT_EQ(aStream_CreateUSB(0x1234ABCD, &stream), aErrNone);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// The emulated stand-in for another program holding the module: it is still
// listed (its descriptors read), but opening it is busy until it re-enumerates.
TEST_F(UsbOpen, ModuleHeldElsewhereIsListedButBusyUntilReplugged) {
  sim::EmulatedUsbDevice* device = Plug(sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13));
  ASSERT_NE(device, nullptr);
  device->HoldElsewhere(true);
  // Discovery only reads descriptors, so a module held elsewhere is still found; the returned spec
  // is freed right after.
  linkSpec* found = aDiscovery_FindModule(USB, 0x1234ABCD, 0);
  ASSERT_NE(found, nullptr) << "a held module is still seen on the bus";
  aLinkSpec_Destroy(&found);
  aStreamRef stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x1234ABCD, &stream), aErrBusy);
  EXPECT_EQ(stream, nullptr);
  // Re-enumeration clears the hold, so after a fresh context the open succeeds.
  sim::EmulatedUsbDevice* back = bus_->Replug(device, device->Spec());
  ASSERT_NE(back, nullptr);
  Tessaline_libusb_exit();  // a fresh context sees the new device at once
  EXPECT_EQ(aStream_CreateUSB(0x1234ABCD, &stream), aErrNone);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// Walks the record's state rules: before opening, reads and writes give aErrNotReady and close
// gives aErrMode. Calls belonging to the kernel path give aErrMode on a libusb record. After
// close, reads and writes give aErrConnection and a second close gives aErrMode. Destroy nulls the
// pointer, so a repeat destroy gets aErrParam.
TEST_F(UsbOpen, StatesBeforeOpenAndAfterClose) {
  ASSERT_NE(Plug(sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13)), nullptr);
  tlusb_device* device = tlusb_create_usb(&tlusb_libusb_path);
  ASSERT_NE(device, nullptr);
  uint8_t byte = 0;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(device->state, static_cast<uint32_t>(TLUSB_STATE_CREATED));
  EXPECT_EQ(tlusb_get_from_device(device, &byte), aErrNotReady);
  EXPECT_EQ(tlusb_write_to_device(device, data, 3), aErrNotReady);
  EXPECT_EQ(tlusb_close_tessaline_device(device), aErrMode);  // nothing open
  // Operations of the other path refuse the record.
  EXPECT_EQ(tlusb_get_from_kernel_device(device, &byte), aErrMode);
  EXPECT_EQ(tlusb_open_tessaline_kernel_device(device, "1234ABCD"), aErrMode);

  ASSERT_EQ(tlusb_open_tessaline_device(device, "1234ABCD"), aErrNone);
  EXPECT_STREQ(device->serialString, "1234ABCD");
  ASSERT_EQ(tlusb_close_tessaline_device(device), aErrNone);
  EXPECT_EQ(device->state, static_cast<uint32_t>(TLUSB_STATE_CLOSED));
  EXPECT_EQ(tlusb_get_from_device(device, &byte), aErrConnection);
  EXPECT_EQ(tlusb_write_to_device(device, data, 3), aErrConnection);
  EXPECT_EQ(tlusb_close_tessaline_device(device), aErrMode);

  EXPECT_EQ(tlusb_destroy(&device), aErrNone);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(tlusb_destroy(&device), aErrParam);
}

TEST_F(UsbOpen, ModuleGoneBeforeTheSearch) {
  sim::EmulatedUsbDevice* device = Plug(sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13));
  ASSERT_NE(device, nullptr);
  // The device is removed before any open is tried.
  bus_->Unplug(device);
  aStreamRef stream = nullptr;
  // The hot-unplug reaches libusb asynchronously; either way nothing opens.
  const aErr err = aStream_CreateUSB(0x1234ABCD, &stream);
  EXPECT_TRUE(err == aErrNotFound || err == aErrBusy) << aError_GetErrorText(err);
  EXPECT_EQ(stream, nullptr);
}

}  // namespace
