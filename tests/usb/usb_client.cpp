// usb_client: a client process of the emulated USB bus, for the tests that
// run several of them at once. It opens a link to the module with the given
// serial number and asks the module for its serial number ROUNDS times (0:
// until it is killed), checking every answer, so that bytes meant for
// another process show up as a wrong answer. It prints "linked" once the
// link is up, "round N" after each answer and "done N" at the end, each on a
// line of its own. With "list" for the serial number it lists the modules
// on USB instead (opening each to read its serial number) ROUNDS times, as
// a process looking for modules does beside those that use them, and prints
// "listed N" each time.
//
//   usb_client SERIAL|list ROUNDS
//
// Exit status 0 when every answer came and was right, 1 otherwise.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/aLink.h"
#include "common/aPacket.h"
#include "common/discover.h"
#include "tests/usb/serial_request.h"

namespace {

bool sCount(const linkSpec*, bool* pbCounted, void* ref) {
  ++*static_cast<unsigned*>(ref);
  *pbCounted = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: usb_client SERIAL|list ROUNDS\n");
    return 2;
  }
  if (strcmp(argv[1], "list") == 0) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const unsigned long rounds = strtoul(argv[2], nullptr, 10);
    for (unsigned long n = 1; rounds == 0 || n <= rounds; ++n) {
      unsigned found = 0;
      aDiscovery_EnumerateModules(USB, sCount, &found, 0);
      printf("listed %u\n", found);
    }
    return 0;
  }
  const uint32_t serial = static_cast<uint32_t>(strtoul(argv[1], nullptr, 16));
  const unsigned long rounds = strtoul(argv[2], nullptr, 10);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int32_t id = aLink_CreateUSB(serial);
  if (!id) {
    printf("no link to %08X\n", serial);
    return 1;
  }
  printf("linked\n");
  int status = 0;
  for (unsigned long n = 1; rounds == 0 || n <= rounds; ++n) {
    const uint32_t answer = usbtest::AskSerial(id, 3000);
    if (answer != serial) {
      printf("round %lu: answer %08X from module %08X\n", n, answer, serial);
      status = 1;
      break;
    }
    printf("round %lu\n", n);
    if (n == rounds) printf("done %lu\n", n);
  }
  aLink_Destroy(&id);
  return status;
}
