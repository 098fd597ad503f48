// Waiting for a module that leaves its link and comes back: after a reboot,
// after its loader started, after a jump into a RAM loader. The module is
// looked for in bounded searches (a count of searches, a time limit, or
// both), each trying the ways the plan names in a fixed order, with pauses
// between searches. A USB device that has just enumerated may stay
// invisible to a long-lived USB library context, so before every third
// search that looks on USB the process's USB context is replaced by a fresh
// one. Callers use it through Module::awaitReturn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Corvanta {
namespace Tessaline {

class Module;

struct Reenumeration {
  // The ways of one search, tried in this order until the module is
  // connected.
  enum Way : unsigned {
    kReconnect = 1u << 0,        // the link's own specifier again (TCP/IP: where it was)
    kSerial = 1u << 1,           // USB discovery of `serial`
    kAlternateSerial = 1u << 2,  // then USB discovery of `alternateSerial` (not 0, not `serial`)
    kLoaderAtPlace = 1u << 3,    // the module under the loader serial waiting at USB `place`
    kLoaderSerial = 1u << 4,     // the module under the loader serial anywhere on USB
  };

  uint32_t serial = 0;
  uint32_t alternateSerial = 0;
  std::string place;  // aLinkSpec_Place text of a USB place; empty: none
  unsigned ways = kSerial;

  // Bounds, at least one of them set: at most `tries` searches (0: no count
  // bound), none started `timeLimitMs` after the wait began (0: no time
  // bound). After a search that missed comes a pause of `firstPauseMs`,
  // doubled after each further miss up to `longestPauseMs` (0: no growth),
  // and never past the time limit; none after the last search.
  // A way that opens the link but whose module then fails its address query
  // counts as found unless this is set (the module answers a moment later,
  // or the caller's first request finds out).
  bool requireAnswer = false;

  int tries = 0;
  uint64_t timeLimitMs = 0;
  uint32_t firstPauseMs = 1000;
  uint32_t longestPauseMs = 0;

  // Optional. stopRequested, asked before each search and after each miss,
  // ends the wait with aErrCancel. accept: a connected module counts as back
  // only when this says so (e.g. once it answers a query); otherwise it stays
  // connected and is asked again at the next search. beforeSearch and
  // afterMiss get the search's index from 0 (for the caller's own log lines);
  // onRefresh is called each time the USB context was replaced.
  std::function<bool()> stopRequested;
  std::function<bool(Module&)> accept;
  std::function<void(int)> beforeSearch;
  std::function<void(int)> afterMiss;
  std::function<void()> onRefresh;

  // True for the searches (index from 0) that start with a fresh USB
  // context when they look on USB: the third, the sixth, and so on.
  static bool RefreshesBefore(int index) { return index % 3 == 2; }
};

}  // namespace Tessaline
}  // namespace Corvanta
