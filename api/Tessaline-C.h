// The process-wide USB library context of the device API. One context serves
// every USB stream and every USB enumeration of the process; it is made on
// first use. The functions live with the USB transport, which owns the
// context's lock; this header is the device API's view of them.
#pragma once

#include "platform/unix/tlusb_driver.h"

// Tessaline_libusb_context(): the context, made on first use (null when the
// USB library cannot be initialised). Tessaline_libusb_init(): makes it.
// Tessaline_libusb_exit(): releases it; the next use makes a fresh one, which
// is how a re-enumerating module is found again.
