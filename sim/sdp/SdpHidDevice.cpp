// USB HID carrier of the simulated i.MX ROM, emulated with umockdev.
#include "sim/sdp/SdpHidDevice.h"

#include <errno.h>
#include <glib.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "sim/sdp/SdpRom.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define SDP_HID_TSAN 1
#endif
#endif

namespace sim {

namespace {

// The state reaches umockdev's worker thread through GLib, whose locking
// ThreadSanitizer cannot see; these mark that hand-over for it.
void sPublish(void* state) {
#ifdef SDP_HID_TSAN
  __tsan_release(state);
#else
  (void)state;
#endif
}
void sReceive(void* state) {
#ifdef SDP_HID_TSAN
  __tsan_acquire(state);
#else
  (void)state;
#endif
}

// Each report body is exactly this size; Input pads or cuts an answer to it and writes one extra
// leading byte for the report identifier.
constexpr size_t kReportBytes = 64;
const char* const kNode = "/dev/hidraw0";
// The sysfs path of the first entry in kTree with "/sys" in front; Remove uses it to take the
// device out of the testbed.
const char* const kSysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-9/1-9:1.0/0003:1FC9:0130.0001/hidraw/hidraw0";

// Vendor page, reports 1 and 2 out, 3 and 4 in, 64 bytes each.
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91, 0x02,
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
    0xC0};

// Device tree in umockdev's text format, from the hidraw node up to the USB device. Start fills
// "%s" with the report descriptor as hex. The escaped "\\n" makes each attribute value end in a
// newline, as sysfs files do.
const char* const kTree =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-9/1-9:1.0/0003:1FC9:0130.0001/hidraw/hidraw0\n"
    "N: hidraw0\n"
    "E: DEVNAME=/dev/hidraw0\nE: MAJOR=240\nE: MINOR=0\nE: SUBSYSTEM=hidraw\n"
    "A: dev=240:0\\n\n"
    "L: device=../../../0003:1FC9:0130.0001\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-9/1-9:1.0/0003:1FC9:0130.0001\n"
    "E: DRIVER=hid-generic\nE: HID_ID=0003:00001FC9:00000130\nE: HID_NAME=NXP SEMICONDUCTOR INC. SE Blank RT Family\n"
    "E: HID_PHYS=usb-0000:00:14.0-9/input0\nE: HID_UNIQ=\nE: SUBSYSTEM=hid\n"
    "H: report_descriptor=%s\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-9/1-9:1.0\n"
    "E: DEVTYPE=usb_interface\nE: DRIVER=usbhid\nE: SUBSYSTEM=usb\n"
    "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=03\\n\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-9\n"
    "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=099\n"
    "A: idVendor=1fc9\\n\nA: idProduct=0130\\n\nA: bcdDevice=0001\\n\n"
    "A: manufacturer=NXP SEMICONDUCTOR INC.\\n\nA: product=SE Blank RT Family\\n\n";

}  // namespace

// Shared by the device object, the GLib signal handlers and the ROM's sink. All three reach it
// through the raw pointer s_.get().
struct SdpHidDevice::State {
  SdpRom* rom = nullptr;
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string node = kNode;
  // Guards attached and handler, so that Start and Remove do not overlap.
  std::mutex lock;
  bool attached = false;

  // One input report per pty write, padded to a full read of 65 bytes so
  // that the host's reads keep the report boundaries.
  void Input(uint8_t id, const std::vector<uint8_t>& bytes) {
    // The testbed's end of the emulated node; a negative value means there is no node to write to,
    // and the answer is dropped.
    const int fd = umockdev_testbed_get_dev_fd(testbed, kNode);
    if (fd < 0) return;
    uint8_t report[1 + kReportBytes] = {};
    report[0] = id;
    // A report is zero-padded and anything past 64 bytes is cut. For example, a 4-byte status word
    // goes out as identifier 4, the 4 bytes, then 60 zeros, 65 bytes in all.
    memcpy(report + 1, bytes.data(), std::min(bytes.size(), kReportBytes));
    size_t done = 0;
    while (done < sizeof report) {
      const ssize_t n = write(fd, report + done, sizeof report - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        struct pollfd p = {fd, POLLOUT, 0};
        // It waits up to 100 ms for room; if none comes, the rest of this report is not sent.
        if (poll(&p, 1, 100) <= 0) return;
      } else {
        return;
      }
    }
  }

  // Serves the three hidraw queries that hidapi's hidraw back end makes. The descriptor size and
  // bytes returned are those of kReportDescriptor, and the same bytes appear in the tree's
  // report_descriptor attribute.
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    sReceive(data);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == HIDIOCGRDESCSIZE) {
      // The argument is the caller's pointer, resolved to a buffer of the size the request takes;
      // the value written there is what the caller gets back.
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
      *reinterpret_cast<int*>(d->data) = sizeof kReportDescriptor;
    } else if (request == HIDIOCGRDESC) {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(struct hidraw_report_descriptor), nullptr);
      auto* rd = reinterpret_cast<struct hidraw_report_descriptor*>(d->data);
      rd->size = sizeof kReportDescriptor;
      memcpy(rd->value, kReportDescriptor, sizeof kReportDescriptor);
    } else if (request == HIDIOCGRAWINFO) {
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(struct hidraw_devinfo), nullptr);
      auto* info = reinterpret_cast<struct hidraw_devinfo*>(d->data);
      info->bustype = BUS_USB;
      info->vendor = 0x1FC9;
      info->product = 0x0130;
    } else {
      // Any other request fails with ENOTTY, as the kernel does for an ioctl a driver does not
      // know.
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  // A host write() on the node arrives here as one output report, with the report identifier in
  // the first byte.
  static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    sReceive(data);
    auto* s = static_cast<State*>(data);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const uint8_t* bytes = arg->data;
    const size_t length = arg->data_len;
    // A write holding only the identifier byte, or one with any identifier other than 1 or 2, is
    // dropped.
    if (length > 1 && bytes[0] == 1) s->rom->Command(bytes + 1, length - 1);
    else if (length > 1 && bytes[0] == 2) s->rom->Data(bytes + 1, length - 1);
    // The write always completes with its full length, even when the ROM ignored it.
    umockdev_ioctl_client_complete(client, static_cast<glong>(length), 0);
    return TRUE;
  }
};

// Only stores the ROM and testbed; nothing is attached until Start.
SdpHidDevice::SdpHidDevice(SdpRom& rom, _UMockdevTestbed* testbed) : s_(std::make_shared<State>()) {
  s_->rom = &rom;
  s_->testbed = testbed;
}

// The sink is cleared first so that the ROM stops calling Input through a pointer to this state.
SdpHidDevice::~SdpHidDevice() {
  s_->rom->SetSink(nullptr);
  Remove();
}

const std::string& SdpHidDevice::Node() const { return s_->node; }

// Calling it again after a successful Start returns true and does nothing.
bool SdpHidDevice::Start(std::string* error) {
  std::lock_guard<std::mutex> hold(s_->lock);
  if (s_->attached) return true;
  // Pairs with sReceive at the start of each handler, so the state written before this point
  // counts as visible on umockdev's thread.
  sPublish(s_.get());
  s_->handler = umockdev_ioctl_base_new();
  g_signal_connect(s_->handler, "handle-ioctl", G_CALLBACK(State::OnIoctl), s_.get());
  g_signal_connect(s_->handler, "handle-write", G_CALLBACK(State::OnWrite), s_.get());
  GError* err = nullptr;
  // The ioctl handler is attached before the device is added, so that the node already answers
  // when it appears.
  if (!umockdev_testbed_attach_ioctl(s_->testbed, kNode, s_->handler, &err)) {
    if (error) *error = std::string("cannot attach the hidraw node: ") + err->message;
    g_error_free(err);
    return false;
  }
  std::string hex;
  char two[4];
  for (uint8_t b : kReportDescriptor) {
    snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  // The buffer holds kTree (its "%s" adds two spare bytes), two hex digits per descriptor byte and
  // the terminator.
  std::vector<char> tree(strlen(kTree) + hex.size() + 1);
  snprintf(tree.data(), tree.size(), kTree, hex.c_str());
  if (!umockdev_testbed_add_from_string(s_->testbed, tree.data(), &err)) {
    if (error) *error = std::string("cannot add the hidraw device: ") + err->message;
    g_error_free(err);
    // A failed add undoes the attach, which leaves attached false so Start can be tried again.
    umockdev_testbed_detach_ioctl(s_->testbed, kNode, nullptr);
    return false;
  }
  State* s = s_.get();
  // The sink is installed last, once the node exists; from here on the ROM's answers go out as
  // input reports.
  s_->rom->SetSink([s](uint8_t id, const std::vector<uint8_t>& bytes) { s->Input(id, bytes); });
  s_->attached = true;
  return true;
}

void SdpHidDevice::Remove() {
  std::lock_guard<std::mutex> hold(s_->lock);
  if (!s_->attached) return;
  // Clearing attached first makes a second Remove, for instance from the destructor, return at
  // once.
  s_->attached = false;
  umockdev_testbed_remove_device(s_->testbed, kSysPath);
  umockdev_testbed_detach_ioctl(s_->testbed, kNode, nullptr);
  if (s_->handler) g_object_unref(s_->handler);
  s_->handler = nullptr;
}

}  // namespace sim
