/*
 * Holds the helpers the discovery tests share: a dotted-quad parser, a callback that gathers
 * reported records into a Found, a reader of the UDP send counter, and the Fenced fixture. Fenced
 * puts the test thread into a fresh network namespace before any socket opens. UdpDatagramsSent
 * reads whichever namespace the calling thread is in, so its count is tied to one test only after
 * SetUp has entered the inside namespace.
 */
#include "tests/lsdisc/lsdisc_support.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace lsdisc {

// The result is in network byte order, as inet_pton writes it. Text that does not parse leaves the
// zeroed address, so the result is then 0.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Appends each reported record and sets the counted flag from found->count. It keeps the search
// going until stopAfter records are held, so with stopAfter 1 the first call already returns
// false.
bool Collect(const linkSpec* spec, bool* counted, void* ref) {
  Found* found = static_cast<Found*>(ref);
  EXPECT_FALSE(*counted) << "the counted flag is cleared before each call";
  found->specs.push_back(*spec);
  *counted = found->count;
  return found->stopAfter == 0 || found->specs.size() < found->stopAfter;
}

uint64_t UdpDatagramsSent() {
  // The thread's own view: /proc/self/net would show the main thread's
  // namespace.
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string header, values;
  // The snmp file pairs a Udp: line of names with a following line of values in the same order, so
  // both are walked side by side until OutDatagrams is reached.
  while (std::getline(snmp, header)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::getline(snmp, values);
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "OutDatagrams") return std::stoull(number);
  }
  ADD_FAILURE() << "no Udp OutDatagrams in /proc/thread-self/net/snmp";
  return 0;
}

void Fenced::SetUp() {
  const std::string why = testns::WhyUnavailable();
  if (!why.empty()) GTEST_SKIP() << "link-server discovery tests skipped: " << why;
  pair = std::make_unique<testns::NamespacePair>();
  ASSERT_TRUE(pair->ok()) << pair->error();
  inside = std::make_unique<testns::InNamespace>(pair->inside());
  ASSERT_TRUE(inside->ok()) << "cannot enter " << pair->inside();
  std::string seen;
  ASSERT_TRUE(testns::FencedIn(&seen)) << "refusing to search: this thread sees " << seen;
}

void Fenced::TearDown() {
  // The namespace entry is released before the pair that owns the namespace is destroyed.
  inside.reset();
  pair.reset();
}

}  // namespace lsdisc
