// The state of one emulated USB device and the usbfs requests on its node
// (internal to sim/usb; users see EmulatedUsbDevice).
//
// Each open of the device node is a client of umockdev's ioctl handler. A
// client's requests reach the device on umockdev's worker thread, one at a
// time per client, and the device may read and write the client's memory
// only while that client waits for an answer. So bulk data is moved into a
// client's requests only while it reaps.
//
// A host waits for its requests by polling the node, as on usbfs: the node
// is a FIFO that the device keeps full (not writable, so poll blocks) while
// nothing waits to be reaped, and from which it takes one page (writable:
// poll wakes) while something does. Every open of the node shares that
// state, so a reap can find nothing while another open's request is done;
// such a reap is held (up to kEmptyReapHold) instead of blocking the worker
// thread, which serves every client of every device on the bus, so that the
// host does not spin until the other open reaps. Where the FIFO cannot be
// made, the node is a plain file that polls as always ready, and every reap
// that finds nothing is held that way.
//
// When a client goes (it closed the node or its process died), its claims
// are released and its requests dropped, as the kernel does when the last
// file descriptor of an open goes away. umockdev never emits its
// "client-vanished" signal; the client object's end is what tells.
#pragma once

#include <glib.h>
#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/usb/EmulatedUsbBus.h"

namespace sim {

struct UsbfsUrb {
  UMockdevIoctlData* data;  // a reference we hold
  UMockdevIoctlClient* client;
};

// A reap that found nothing, waiting for a completion or its deadline.
struct UsbfsHeldReap {
  UMockdevIoctlClient* client;  // a reference we hold
  gint64 deadline;              // monotonic microseconds
};

struct EmulatedUsbDevice::Impl : std::enable_shared_from_this<EmulatedUsbDevice::Impl> {
  UsbDeviceSpec spec;
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configDescriptor;
  int port = 0;
  int devnum = 0;
  std::string sysPath;
  std::string devNode;
  std::string nodeFile;  // the node's file in the testbed
  UMockdevIoctlBase* handler = nullptr;

  mutable std::mutex lock;
  bool plugged = true;
  std::deque<UsbfsUrb> pendingIn;   // submitted IN requests waiting for data
  std::deque<UsbfsUrb> completed;   // finished requests waiting to be reaped
  std::deque<uint8_t> toHost;       // bytes for the IN endpoint
  std::map<unsigned, UMockdevIoctlClient*> claims;  // interface -> holder
  std::vector<UsbfsHeldReap> heldReaps;
  // When each client's last reap that found nothing was answered: its next
  // such reap is held until kEmptyReapHold after that.
  std::map<UMockdevIoctlClient*, gint64> lastEmptyReap;
  GSource* wake = nullptr;  // on umockdev's worker context: answers held reaps
  // This side of the node's FIFO, one per FIFO made (a host may still hold a
  // FIFO that its node no longer names, after a change of access rights);
  // empty when the node is a plain file.
  std::vector<int> readyFds;
  bool readySignalled = false;  // one page taken out of each FIFO
  uint32_t failIn = 0, stallIn = 0, failOut = 0, stallOut = 0, limitOut = 0;
  size_t limitOutBytes = 0;
  std::vector<size_t> outSizes;
  std::map<uint8_t, uint32_t> clearHalts;
  uint32_t opens = 0;
  uint32_t emptyReaps = 0;
  bool heldElsewhere = false;
  bool denied = false;
  EmulatedUsbDevice::HostBytesHandler onBytes;
  EmulatedUsbDevice::HostClaimHandler onClaim;

  ~Impl();

  // Ends every pending request with "no device" and answers held reaps
  // (caller holds lock).
  void FailPending();
  // Lets the worker thread answer held reaps now, after bytes for the host
  // arrived or the device left (caller holds lock).
  void WakeHeldReaps();
  // Whether a reap may find something: a finished request, bytes for a
  // pending IN request, or the device gone (caller holds lock).
  bool Reapable() const;
  // Makes the node poll as Reapable() says (caller holds lock).
  void UpdateReadiness();
  // Makes nodeFile a full FIFO that this device signals through; false (and
  // the node left as it was) when that fails (caller holds lock).
  bool MakeSignalNode();
};

// Creates the device's ioctl handler, to be attached to its node: it answers
// the usbfs requests and follows the clients.
UMockdevIoctlBase* UsbfsHandlerNew(const std::shared_ptr<EmulatedUsbDevice::Impl>& device);

}  // namespace sim
