// The tlusb layer: one module reached over USB, either through the maker's
// kernel driver (a character device "/dev/tessaline.%08X" read and written
// with plain read/write) or through libusb (the module's link interface is
// claimed and bytes move in bulk transfers). Each way is a table of
// operations (tlusb_kernel_path, tlusb_libusb_path); a record is made for one
// of them and keeps it for its life.
//
// Threads: a record is read by one thread and written by another at the same
// time. Reads use only the IN endpoint and the receive buffer; writes use only
// the OUT endpoint. The consecutive-failure counter and the state are shared
// by both directions and guarded by the record's own lock. A third thread may
// interrupt the reader (tlusb_interrupt) while it waits. Creation, open,
// close and destroy happen while no other thread uses the record.
//
// On the libusb path a read runs one asynchronous bulk transfer at a time and
// handles libusb's events until it completes (at most 1000 ms), so that an
// interrupt can cancel it: a link stops in milliseconds, not after the read
// timeout. On the kernel path the wait polls the node and an event descriptor
// that the interrupt signals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/aError.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct tlusb_in_transfer;
struct tlusb_device;

// The operations of one way to reach a module; the tlusb_*_device functions
// below call the record's table. setup (optional) prepares a new record.
struct tlusb_path {
  void (*setup)(tlusb_device* device);
  aErr (*open)(tlusb_device* device, const char* serial);
  aErr (*write)(tlusb_device* device, const uint8_t* data, uint32_t length);
  aErr (*get)(tlusb_device* device, uint8_t* pData);
  aErr (*wait)(tlusb_device* device, uint32_t timeoutMs);
  aErr (*interrupt)(tlusb_device* device, bool on);
  aErr (*close)(tlusb_device* device);
};

// Through libusb (tlusb_driver.cpp).
extern const tlusb_path tlusb_libusb_path;
// Through the kernel driver's device node (tlusb_kernel.cpp).
extern const tlusb_path tlusb_kernel_path;

// Record states.
#define TLUSB_STATE_CREATED 1  // reads and writes: aErrNotReady
#define TLUSB_STATE_CLOSED 2   // aErrConnection
#define TLUSB_STATE_OPENED 3   // module opened, interface not yet claimed: aErrNotReady
#define TLUSB_STATE_READY 4    // link interface claimed, transfers run
#define TLUSB_STATE_FAILED 5   // fifth consecutive I/O failure: aErrIO

#define TLUSB_VENDOR_ID 0x24FF
#define TLUSB_LINK_CLASS 0xFF
#define TLUSB_LINK_SUBCLASS 0x88
#define TLUSB_LINK_PROTOCOL 0x10
#define TLUSB_RX_BUFFER_SIZE 1024
#define TLUSB_READ_TIMEOUT_MS 1000
#define TLUSB_WRITE_TIMEOUT_MS 50
#define TLUSB_WRITE_MAX_FAILURES 10
#define TLUSB_KERNEL_WRITE_MAX_CALLS 1000
// Consecutive aErrIO results absorbed before the record fails.
#define TLUSB_ABSORBED_FAILURES 4
#define TLUSB_SERIAL_STRING_SIZE 256

struct tlusb_device {
  const tlusb_path* path = nullptr;  // set at creation, never changed
  // When placeCount is not 0, only the device at this bus and port path is
  // opened (several modules may show one serial number, e.g. loaders).
  uint8_t placeBus = 0;
  uint8_t placeCount = 0;
  uint8_t placePorts[7] = {};
  char serialString[TLUSB_SERIAL_STRING_SIZE] = {};
  int32_t fd = 0;                          // kernel path; 0 when none
  libusb_device_handle* handle = nullptr;  // libusb path
  std::atomic<uint32_t> state{0};
  uint8_t interfaceNumber = 0;
  uint8_t outEndpoint = 0;
  uint8_t inEndpoint = 0;
  uint8_t rxBuffer[TLUSB_RX_BUFFER_SIZE] = {};  // reader only (its transfer fills it)
  uint32_t rxAvail = 0;                          // reader only
  uint8_t* rxNext = nullptr;                     // reader only
  uint8_t errorCount = 0;  // guarded by lock
  uint16_t inMaxPacket = 0;
  uint16_t outMaxPacket = 0;
  // Reader only: the last refill really waited for input (a read timeout),
  // so the next read blocks by itself and a wait need not sleep.
  bool rxLastWaited = false;
  std::mutex lock;  // errorCount, the transitions of state, rxTransfer submission, interrupted
  // libusb path: the IN transfer, made when the interface is claimed; it is
  // in flight from its submission until the reader (or close) sees it end.
  tlusb_in_transfer* rxTransfer = nullptr;
  // Set by tlusb_interrupt: reads and waits return at once, none blocks.
  std::atomic<bool> interrupted{false};
  std::condition_variable wake;  // ends the reader's pause on an interrupt
  int wakeFd = -1;               // kernel path: eventfd signalled by an interrupt
};

// --- Shared libusb context ------------------------------------------------

// The process-wide libusb context, created on first use under a mutex. NULL
// when libusb cannot be initialised.
libusb_context* Tessaline_libusb_context(void);
void Tessaline_libusb_init(void);
// Releases the context; the next use creates a fresh one (and so sees the
// bus anew). Call only while no USB stream is open.
void Tessaline_libusb_exit(void);

// --- Records ------------------------------------------------------------------

// A new record in state Created for path (tlusb_libusb_path or
// tlusb_kernel_path), or NULL when path is NULL or memory runs out. On the
// libusb path the shared libusb context is created if needed.
tlusb_device* tlusb_create_usb(const tlusb_path* path);
// Closes a held libusb handle, frees the record and sets *pDevice to NULL.
// aErrParam for a missing record.
aErr tlusb_destroy(tlusb_device** pDevice);

// True when the kernel driver's device node for the serial number exists.
bool tlusb_is_kernel_driver_installed(uint32_t serialNumber);

// Opens the module whose USB serial string is exactly serial (case matters).
// libusb path: aErrNotFound, aErrConfiguration (no link interface), aErrBusy
// (claimed elsewhere or vanished), aErrPermission, aErrUnknown,
// aErrInitialization (no libusb context). Kernel path: aErrBusy, aErrIO.
aErr tlusb_open_tessaline_device(tlusb_device* device, const char* serial);
aErr tlusb_open_tessaline_USBlib_device(tlusb_device* device, const char* serial);
aErr tlusb_open_tessaline_kernel_device(tlusb_device* device, const char* serial);

// Writes length bytes (libusb path: endpoint-sized chunks, 50 ms each, at
// most ten failed transfers; aErrWrite when bytes stay unsent).
aErr tlusb_write_to_device(tlusb_device* device, const uint8_t* data, uint32_t length);
aErr tlusb_write_to_USBlib_device(tlusb_device* device, const uint8_t* data, uint32_t length);
aErr tlusb_write_to_kernel_device(tlusb_device* device, const uint8_t* data, uint32_t length);

// Reads one byte: aErrNone with *pData set, aErrNotReady when nothing came
// (a libusb read blocks up to 1000 ms, less when interrupted), aErrConnection
// after close, aErrIO once failed.
aErr tlusb_get_from_device(tlusb_device* device, uint8_t* pData);
aErr tlusb_get_from_USBlib_device(tlusb_device* device, uint8_t* pData);
aErr tlusb_get_from_kernel_device(tlusb_device* device, uint8_t* pData);

// Waits up to timeoutMs for input without consuming it. aErrNone when a read
// may now find a byte, aErrTimeout when none arrived. On the libusb path a
// read blocks by itself, so this returns at once unless the last read came
// back early (not ready yet, stalled, absorbed failure); then it pauses.
aErr tlusb_wait_for_input(tlusb_device* device, uint32_t timeoutMs);
// Kernel path: waits on the device node itself (and the interrupt's eventfd).
aErr tlusb_wait_for_kernel_input(tlusb_device* device, uint32_t timeoutMs);
// Kernel path of tlusb_interrupt.
aErr tlusb_interrupt_kernel_device(tlusb_device* device, bool on);

// With on true: a read or wait blocked on the reading thread returns at once
// (aErrNotReady, aErrTimeout); a libusb read's transfer is cancelled, and
// later reads and waits do not block until the interrupt is switched off
// again. Safe to call from any thread while the reader runs. aErrParam for a
// missing record.
aErr tlusb_interrupt(tlusb_device* device, bool on);

// Closes the device; a read transfer still in flight is cancelled first and
// its end awaited (bounded).
aErr tlusb_close_tessaline_device(tlusb_device* device);
aErr tlusb_close_tessaline_USBlib_device(tlusb_device* device);
aErr tlusb_close_tessaline_kernel_device(tlusb_device* device);

// Finds the link interface (class 0xFF, subclass 0x88, protocol 0x10; the
// last match in configuration 0 wins) and its bulk/interrupt endpoints. 0 on
// success, else a libusb error code (-4 when an endpoint is missing).
int find_usb_endpoints(tlusb_device* device);

// Counts consecutive aErrIO results: the first four are absorbed (a write
// reports aErrNone, a read aErrNotReady), the fifth and later fail the
// record. Any other result resets the count (a failed record keeps it).
// Returns what to report.
aErr _handleErrorTolerance(tlusb_device* device, aErr result, bool isWrite);

// A module: vendor 0x24FF and product below 0x8000. A device whose
// descriptor cannot be read is not one.
bool is_tessaline_device(libusb_device* device);

// Tells the USB layer the serial text read from a device (as an enumeration
// does), so that a later open passes by that device without opening it
// again unless it is the one wanted. Forgotten with the libusb context.
void tlusb_note_serial(libusb_device* device, const char* serial);

// True when text is exactly eight upper-case hexadecimal digits.
bool tlusb_is_serial_text(const char* text);

// For tests only: the path prefix of the kernel driver's device nodes
// (default "/dev/tessaline."); NULL restores the default.
void tlusb_set_kernel_node_prefix(const char* prefix);
