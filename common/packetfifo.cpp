// Packet queues behind 64-bit handles. A process-wide dictionary maps handles
// to shared queue objects; every operation looks its queue up under the
// dictionary mutex, keeps a shared reference and then works under the queue's
// own mutex, so a queue destroyed meanwhile stays in memory until the
// operation ends. The two mutexes are never held together.
#include "common/packetfifo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// Lets the queue own its packets: erasing or clearing an element frees its packet through
// aPacket_Destroy.
struct aPacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using OwnedPacket = std::unique_ptr<aPacket, aPacketDeleter>;
using SerialPacket = std::pair<int64_t, OwnedPacket>;
using Clock = std::chrono::steady_clock;

// Packets stay in increasing id order, because ids come from nextId as packets are appended and
// removal never reorders them. So the front holds the lowest id, and windowStart is that id, or
// nextId when the queue is empty. alive turns false once the queue is destroyed, for waiters that
// still hold it.
class packetFifo {
 public:
  std::deque<SerialPacket> packets;
  std::condition_variable cond;
  std::mutex lock;
  std::atomic<bool> alive{true};
  std::atomic<int64_t> windowStart{0};
  std::atomic<int64_t> nextId{0};

  // Callers hold lock.
  void syncWindow() { windowStart = packets.empty() ? nextId.load() : packets.front().first; }
  void clearAndSyncWindow() {
    packets.clear();
    syncWindow();
  }
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator it) {
    packets.erase(it);
    syncWindow();
  }
  // Hands out a copy of the element and removes it; when the copy fails the
  // element stays queued.
  aPacket* steal(std::deque<SerialPacket>::iterator it) {
    aPacket* copy = aPacket_Copy(it->second.get());
    if (copy) eraseAndSyncWindow(it);
    return copy;
  }
  std::deque<SerialPacket>::iterator findFirst(aPacketFilter filter, void* ref) {
    for (auto it = packets.begin(); it != packets.end(); ++it)
      if (filter(it->second.get(), ref)) return it;
    return packets.end();
  }
};

std::mutex gpPacketFifoDictionaryMutex;
std::map<aPacketFifoHandle, std::shared_ptr<packetFifo>> gpPacketFifoDictionary;
// Handles count up from 1; 0 signals failure and is skipped on wrap.
aPacketFifoHandle gpSequentialId = 1;

// Returns a shared reference, so the queue survives a concurrent destroy for as long as the caller
// holds it.
std::shared_ptr<packetFifo> sGetFifo(aPacketFifoHandle handle) {
  std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
  auto it = gpPacketFifoDictionary.find(handle);
  return it == gpPacketFifoDictionary.end() ? nullptr : it->second;
}

// Erased under the dictionary mutex, so no later lookup finds the queue. Holders of earlier
// references keep it alive.
std::shared_ptr<packetFifo> sExtractFifo(aPacketFifoHandle handle) {
  std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
  auto it = gpPacketFifoDictionary.find(handle);
  if (it == gpPacketFifoDictionary.end()) return nullptr;
  std::shared_ptr<packetFifo> fifo = std::move(it->second);
  gpPacketFifoDictionary.erase(it);
  return fifo;
}

// Uses the steady clock, so wall-clock changes do not move the deadline. A time-out of 0 gives a
// deadline of now, so the wait tests its condition only once.
Clock::time_point sDeadline(uint32_t timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

aPacketFifoHandle aPacketFifo_Create(void) {
  // The queue is built before the dictionary lock is taken. Any exception yields 0.
  try {
    auto fifo = std::make_shared<packetFifo>();
    std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
    aPacketFifoHandle handle = gpSequentialId++;
    if (handle == 0) handle = gpSequentialId++;
    gpPacketFifoDictionary.emplace(handle, std::move(fifo));
    return handle;
  } catch (...) {
    return 0;
  }
}

// The queue leaves the dictionary first. Then, under its own lock, it is emptied, marked dead and
// its waiters are woken, and they return null. An unknown handle gives aErrNotFound and leaves
// *pHandle as it was.
aErr aPacketFifo_Destroy(aPacketFifoHandle* pHandle) {
  if (!pHandle) return aErrParam;
  try {
    std::shared_ptr<packetFifo> fifo = sExtractFifo(*pHandle);
    if (!fifo) return aErrNotFound;
    {
      std::lock_guard<std::mutex> guard(fifo->lock);
      fifo->clearAndSyncWindow();
      fifo->alive = false;
      fifo->cond.notify_all();
    }
    *pHandle = 0;
    return aErrNone;
  } catch (...) {
    return aErrUnknown;
  }
}

uint32_t aPacketFifo_GetLength(aPacketFifoHandle handle) {
  std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> guard(fifo->lock);
  return static_cast<uint32_t>(fifo->packets.size());
}

aErr aPacketFifo_Put(aPacketFifoHandle handle, const aPacket* packet) {
  if (!aVALIDPACKET(packet)) return aErrParam;
  std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
  if (!fifo) return aErrParam;
  // The copy is made before the queue lock is taken. A queue destroyed after the lookup is caught
  // by the alive test under the lock. An invalid packet, unknown handle, failed copy and dead
  // queue all give aErrParam.
  OwnedPacket copy(aPacket_Copy(packet));
  if (!copy) return aErrParam;
  std::lock_guard<std::mutex> guard(fifo->lock);
  if (!fifo->alive) return aErrParam;
  try {
    fifo->packets.emplace_back(fifo->nextId++, std::move(copy));
  } catch (...) {
    return aErrResource;
  }
  fifo->syncWindow();
  // The limit is tested after appending, so the new packet is dropped along with the rest and no
  // waiter is woken.
  if (fifo->packets.size() > aPACKETFIFO_MAXPACKETS) {
    // Nobody is reading: drop everything rather than grow without bound.
    fifo->clearAndSyncWindow();
    return aErrNone;
  }
  fifo->cond.notify_all();
  return aErrNone;
}

aPacket* aPacketFifo_Get(aPacketFifoHandle handle) {
  std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
  if (!fifo) return NULL;
  std::lock_guard<std::mutex> guard(fifo->lock);
  if (fifo->packets.empty()) return NULL;
  return fifo->steal(fifo->packets.begin());
}

aPacket* aPacketFifo_Await(aPacketFifoHandle handle, uint32_t timeoutMs) {
  std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
  if (!fifo) return NULL;
  const Clock::time_point deadline = sDeadline(timeoutMs);
  std::unique_lock<std::mutex> guard(fifo->lock);
  // The predicate guards against spurious wakeups. On time-out or destroy the queue is empty, and
  // null comes back.
  fifo->cond.wait_until(guard, deadline,
                        [&] { return !fifo->packets.empty() || !fifo->alive; });
  if (fifo->packets.empty()) return NULL;
  return fifo->steal(fifo->packets.begin());
}

aPacket* aPacketFifo_GetFirst(aPacketFifoHandle handle, aPacketFilter filter, void* ref) {
  if (!filter) return NULL;
  std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
  if (!fifo) return NULL;
  std::lock_guard<std::mutex> guard(fifo->lock);
  auto it = fifo->findFirst(filter, ref);
  return it == fifo->packets.end() ? NULL : fifo->steal(it);
}

aPacket* aPacketFifo_AwaitFirstWhile(aPacketFifoHandle handle, aPacketFilter filter, void* ref,
                                     uint32_t timeoutMs, aPacketFifoCondition keepWaiting,
                                     void* conditionRef) {
  if (!filter) return NULL;
  std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
  if (!fifo) return NULL;
  const Clock::time_point deadline = sDeadline(timeoutMs);
  std::unique_lock<std::mutex> guard(fifo->lock);
  // Ids up to lastOffered have been shown to the filter in this call.
  int64_t lastOffered = fifo->windowStart - 1;
  // Valid only while found is true: other threads change the queue while
  // this one waits.
  bool found = false;
  std::deque<SerialPacket>::iterator match;
  // The filter sees each packet at most once per call. Starting from windowStart - 1, every packet
  // queued at entry is offered, and later scans skip ids up to lastOffered. For example, if ids 5
  // and 6 are queued and refused, lastOffered is 6, and when 7 arrives only 7 is offered.
  // keepWaiting is tested only when the predicate runs, so a change to it is seen after
  // aPacketFifo_Wake, a Put or the deadline.
  auto satisfied = [&] {
    for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it) {
      if (it->first <= lastOffered) continue;
      lastOffered = it->first;
      if (filter(it->second.get(), ref)) {
        match = it;
        found = true;
        return true;
      }
    }
    return !fifo->alive.load() || (keepWaiting && !keepWaiting(conditionRef));
  };
  fifo->cond.wait_until(guard, deadline, satisfied);
  // match is still valid: the predicate that set it returned true, and the lock has been held
  // since. A destroyed queue returns null even when a match was found.
  if (!found || !fifo->alive) return NULL;
  return fifo->steal(match);
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoHandle handle, aPacketFilter filter, void* ref,
                                uint32_t timeoutMs) {
  return aPacketFifo_AwaitFirstWhile(handle, filter, ref, timeoutMs, nullptr, nullptr);
}

aErr aPacketFifo_Wake(aPacketFifoHandle handle) {
  std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
  if (!fifo) return aErrParam;
  // Under the lock: a waiter is either before its test (and sees the
  // change) or already waiting (and gets the signal).
  std::lock_guard<std::mutex> guard(fifo->lock);
  fifo->cond.notify_all();
  return aErrNone;
}

uint32_t aPacketFifo_DrainPackets(aPacketFifoHandle handle, aPacketFilter filter, void* ref) {
  if (!filter) return 0;
  std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> guard(fifo->lock);
  const size_t before = fifo->packets.size();
  // The rest keep their order. After the swap, kept holds the accepted packets, which are freed
  // when it goes out of scope. Returns how many were removed.
  std::deque<SerialPacket> kept;
  for (auto& element : fifo->packets)
    if (!filter(element.second.get(), ref)) kept.push_back(std::move(element));
  fifo->packets.swap(kept);
  fifo->syncWindow();
  return static_cast<uint32_t>(before - fifo->packets.size());
}
