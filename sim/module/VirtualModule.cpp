/*
 * Simulates a module's side of a packet link, with optional modules behind it that it routes to.
 * Host bytes enter through FromHost, are framed by Parse and routed by Dispatch to the command
 * handlers, whose replies go into a time-ordered output queue. One worker thread started by Start
 * drains that queue to the sink and link event handler, and also sends heartbeats and loader
 * announcements and ends restarts. A restart either queues a Leave event, and Return follows once
 * the restart time has passed, or keeps the link and returns without events. Every piece of state
 * is guarded by one mutex, and the worker runs the callbacks without holding it.
 */
#include "sim/module/VirtualModule.h"

#include <algorithm>

#include "sim/module/ModuleImpl.h"

namespace sim {

namespace {

// After each return into the loader with announceLoader set, up to 25 announcements go out 200 ms
// apart, about five seconds in all; any command other than a heartbeat ends them sooner.
constexpr uint64_t kAnnouncePeriodMs = 200;
constexpr uint32_t kAnnounceCount = 25;
constexpr uint64_t kIdleWaitMs = 1000;  // the worker re-checks at least this often

uint32_t DefaultVersion() { return PackVersion(2, 12, 2); }

}  // namespace

// Versions below 2.15 keep only the low four bits of major and minor, in the top two nibbles:
// PackVersion(2, 12, 2) gives 0x2C000002. From 2.15 on, each part gets a byte after a fixed top
// byte: PackVersion(2, 15, 0) gives 0x2F020F00.
uint32_t PackVersion(uint8_t major, uint8_t minor, uint8_t patch) {
  if (major > 2 || (major == 2 && minor >= 15)) {
    return 0x2F000000u | (uint32_t(major) << 16) | (uint32_t(minor) << 8) | patch;
  }
  return (uint32_t(major & 0x0F) << 28) | (uint32_t(minor & 0x0F) << 24) | patch;
}

// Normalizes the config before anything reads it: a zero version takes the default, a zero or odd
// address becomes 2, the name is cut to 32 bytes and an all-zero uniqueId is derived from the
// serial and model.
VirtualModule::Impl::Impl(VirtualModule* owner, const VirtualModuleConfig& config)
    : self(owner), cfg(config) {
  if (cfg.version == 0) cfg.version = DefaultVersion();
  if (cfg.address == 0 || (cfg.address & 1)) cfg.address = 2;
  if (cfg.name.size() > 32) cfg.name.resize(32);
  if (cfg.uniqueId == std::array<uint32_t, 4>{}) {
    cfg.uniqueId = {cfg.serial, cfg.serial ^ 0xA5A5A5A5u, uint32_t(cfg.model) << 24 | 0x00C0FFEEu,
                    ~cfg.serial};
  }
  mode = cfg.startInLoader ? ModuleMode::Loader : ModuleMode::Firmware;
  // A module that starts in its loader reports loaderSerial when that is nonzero, which is the
  // same rule the worker applies on each return into the loader.
  serial = (cfg.startInLoader && cfg.loaderSerial) ? cfg.loaderSerial : cfg.serial;
  version = cfg.version;
  build = cfg.build;
  address = cfg.address;
  startMs = NowMs();
  ApplyFactorySettings();
  // saved is what a restart loads back into settings, so until settings are saved a restart goes
  // back to factory settings.
  saved = settings;
  // Factory data block 0 holds a record of the module's identity.
  std::vector<uint8_t> record;
  const char* tag = "VMOD";
  record.insert(record.end(), tag, tag + 4);
  // The record is the tag, the serial as four bytes with the most significant first, the model and
  // 48 filler bytes: 57 bytes in all.
  for (int shift = 24; shift >= 0; shift -= 8) record.push_back(uint8_t(cfg.serial >> shift));
  record.push_back(cfg.model);
  for (int i = 0; i < 48; ++i) record.push_back(uint8_t(i * 7 + cfg.model));
  factory[0] = record;
  for (int i = 0; i < 256; ++i) i2cRegs[i] = uint8_t(i ^ address);
  // Each routed module is a full VirtualModule owned by this router. It counts as attached from
  // the start, and its output is passed to this router's FromNetwork instead of to a host.
  for (const VirtualModuleConfig& c : cfg.network) {
    VirtualModuleConfig child = c;
    child.router = address;
    child.heartbeatMs = 0;  // a routed module does not beat on the router's link
    auto m = std::make_unique<VirtualModule>(child);
    m->impl_->attached = true;
    VirtualModule::Impl* router = this;
    m->SetSink([router](const uint8_t* p, size_t n) { router->FromNetwork(p, n); });
    network.push_back(std::move(m));
  }
}

uint64_t VirtualModule::Impl::NowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Clamping due to lastDue keeps the queue sorted by due time. For example, a reply delayed to t+51
// followed by an Emit at t+2 makes the Emit due at t+51 as well, so it cannot overtake the reply.
// While silent, bytes are dropped, but events still queue.
void VirtualModule::Impl::QueueBytes(std::vector<uint8_t> bytes, uint64_t due) {
  if (silent) return;
  due = std::max(due, lastDue);  // output leaves in the order it was made
  lastDue = due;
  OutItem item;
  item.due = due;
  item.bytes = std::move(bytes);
  outq.push_back(std::move(item));
  cv.notify_all();
}

void VirtualModule::Impl::QueueEvent(LinkEvent event) {
  OutItem item;
  item.due = std::max(NowMs(), lastDue);
  lastDue = item.due;
  item.isEvent = true;
  item.event = event;
  outq.push_back(std::move(item));
  cv.notify_all();
}

// Frames a packet unprompted, unlike Reply: it is neither dropped, corrupted nor delayed by the
// reply faults.
void VirtualModule::Impl::Emit(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet;
  packet.reserve(payload.size() + 2);
  packet.push_back(address);
  packet.push_back(uint8_t(payload.size()));
  packet.insert(packet.end(), payload.begin(), payload.end());
  QueueBytes(std::move(packet), NowMs());
}

// corruptIndex counts over the whole packet, so index 0 hits the address byte and index 1 the
// length byte. An index past the end leaves the corruption pending for a later, longer reply.
void VirtualModule::Impl::Reply(const std::vector<uint8_t>& payload) {
  if (dropReplies > 0) {
    --dropReplies;
    return;
  }
  std::vector<uint8_t> packet;
  packet.push_back(address);
  packet.push_back(uint8_t(payload.size()));
  packet.insert(packet.end(), payload.begin(), payload.end());
  if (corruptPending && corruptIndex < packet.size()) {
    packet[corruptIndex] ^= corruptMask;
    corruptPending = false;
  }
  // The clock counts whole milliseconds: one more keeps a delay from being
  // cut short by the part of a millisecond already gone.
  QueueBytes(std::move(packet), delayMs ? NowMs() + delayMs + 1 : NowMs());
}

void VirtualModule::Impl::GoSilent() {
  silent = true;  // what is queued already still goes out
  announceLeft = 0;
  rx.clear();
  cv.notify_all();
}

// No Leave event is queued, so this sets the return time itself and asks the worker for the flash
// dump that would otherwise happen on Leave.
void VirtualModule::Impl::RestartKeepingLink(ModuleMode target, bool afterUpgrade) {
  mode = ModuleMode::Restarting;
  returnMode = target;
  returnAfterUpgrade = afterUpgrade;
  returnKeepsLink = true;
  announceLeft = 0;
  rx.clear();
  assemblies.clear();
  dumpPending = !cfg.dumpDir.empty();
  awaitingReturn = !neverReturn;
  returnAt = NowMs() + cfg.restartMs;
  cv.notify_all();
}

// The return time is set not here but by the worker when it delivers the Leave, so the restart
// time counts from the moment the host is told.
void VirtualModule::Impl::BeginRestart(ModuleMode target, bool afterUpgrade) {
  returnKeepsLink = false;
  mode = ModuleMode::Restarting;
  returnMode = target;
  returnAfterUpgrade = afterUpgrade;
  announceLeft = 0;
  rx.clear();
  assemblies.clear();
  cv.notify_all();
  QueueEvent(LinkEvent::Leave);
}

// Accumulates one packet at a time in rx: an address byte, then a length byte of 0 to 28, then
// that many payload bytes. For example, 02 01 07 dispatches payload {07} to address 2, and 02 00
// dispatches an empty payload. A restart started by a dispatched packet drops the rest of the
// buffer.
void VirtualModule::Impl::Parse(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (mode == ModuleMode::Restarting) return;
    uint8_t b = bytes[i];
    if (rx.empty()) {
      if (b == 0) continue;  // never an address: skip until one comes
      rx.push_back(b);
      continue;
    }
    if (rx.size() == 1 && b > 28) {  // no such length: start over
      rx.clear();
      continue;
    }
    rx.push_back(b);
    if (rx.size() == size_t(rx[1]) + 2) {
      std::vector<uint8_t> packet;
      packet.swap(rx);
      Dispatch(packet[0], packet.data() + 2, packet.size() - 2);
    }
  }
}

// Packets for routed modules are only collected into forwards here. FromHost delivers them after
// releasing this module's lock, and only while routing is on and the target is not restarting.
void VirtualModule::Impl::Dispatch(uint8_t to, const uint8_t* payload, size_t length) {
  if (to == kAddrMagic) {
    if (length == 0) Emit({});  // sync request and address query
    return;
  }
  if (to == kAddrForceRoute) {
    if (length == 1) route = payload[0] != 0;
    return;
  }
  if (to == address) {
    HandleCommand(payload, length);
    return;
  }
  VirtualModule* m = FindNetworkModule(to);
  if (m && route && m->OnBus()) {
    std::vector<uint8_t> packet{to, uint8_t(length)};
    packet.insert(packet.end(), payload, payload + length);
    forwards.emplace_back(m, std::move(packet));
  }
}

// Heartbeat answers carry the beat index plus 2, so p[1] = 2 answers beat 0 and 3 answers beat 1.
// A second answer to the same beat, or any other value, counts as unexpected.
void VirtualModule::Impl::HandleCommand(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (p[0] == kCmdHeartbeat) {
    // An answer names the beat it answers (beat + 2); a late answer still
    // counts as long as that beat was not answered already.
    const int answered = n == 2 ? int(p[1]) - 2 : -1;
    if (answered == 0 || answered == 1) {
      if (beatPending[size_t(answered)]) {
        ++hb.answered;
        beatPending[size_t(answered)] = false;
        lastAnswerAt = NowMs();
        return;
      }
    }
    ++hb.unexpected;
    return;
  }
  announceLeft = 0;  // the host is talking to the loader: it knows it started
  switch (p[0]) {
    case kCmdSlot:
      HandleSlot(p, n);
      return;
    case kCmdI2C:
      HandleI2C(p, n);
      return;
    case kCmdDebug:
      Reply(std::vector<uint8_t>(p, p + n));
      return;
    case kCmdInfo:
      HandleInfo(p, n);
      return;
    case kCmdFactory:
      HandleFactory(p, n);
      return;
    case kCmdUpgrade:
      // An upgrade command with at least 3 bytes and either option bit set in its second byte goes
      // to the UEI handler; every other upgrade command goes to the raw upgrade exchange.
      if (n >= 3 && (p[1] & (kOptGet | kOptSet))) {
        HandleUei(p, n);  // option 10: upgrade data as a byte string
      } else {
        HandleUpgrade(p, n);
      }
      return;
    // These commands are swallowed without a reply.
    case 1: case 2: case 9: case 24: case 173: case 175:
      return;  // not UEI exchanges; nothing this module offers
    default:
      HandleUei(p, n);
      return;
  }
}

// ---------------------------------------------------------------------------

VirtualModule::VirtualModule(const VirtualModuleConfig& config)
    : impl_(std::make_unique<Impl>(this, config)) {}

// Stop joins the worker, whose loop holds a reference into impl_, before impl_ is destroyed.
VirtualModule::~VirtualModule() { Stop(); }

void VirtualModule::SetSink(Sink sink) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->sink = std::move(sink);
}

void VirtualModule::SetLinkEventHandler(LinkEventHandler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->onEvent = std::move(handler);
}

void VirtualModule::SetMaxPayload(uint8_t maxPayload) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Children are given the raw value and clamp it themselves, to the same range of 8 to 28.
  impl_->maxPayload = std::clamp<uint8_t>(maxPayload, 8, 28);
  for (auto& m : impl_->network) m->SetMaxPayload(maxPayload);
}

// Calling Start again while running returns true at once. Routed modules start before this
// module's worker, and if any of them fails, Stop shuts down every one of them.
bool VirtualModule::Start() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lk(d.mu);
    if (d.running) return true;
    d.stopping = false;
    d.running = true;
  }
  for (auto& m : d.network) {
    if (!m->Start()) {
      Stop();
      return false;
    }
  }
  try {
    d.worker = std::thread([&d] {
      std::unique_lock<std::mutex> lk(d.mu);
      while (!d.stopping) {
        if (d.dumpPending) {  // a restart that kept the link: no Leave to dump at
          d.dumpPending = false;
          lk.unlock();
          std::string ignored;
          d.self->DumpFlash(d.cfg.dumpDir, &ignored);
          lk.lock();
        }
        uint64_t now = Impl::NowMs();
        std::vector<OutItem> deliver;
        // Ending a restart: in firmware mode the saved settings are reloaded and the address is
        // recomputed from the offset, so base 2 with softwareOffset 3 gives address 8.
        if (d.awaitingReturn && now >= d.returnAt) {
          d.awaitingReturn = false;
          d.mode = d.returnMode;
          if (d.mode == ModuleMode::Loader) {
            d.serial = d.cfg.loaderSerial ? d.cfg.loaderSerial : d.cfg.serial;
            d.announceLeft = d.cfg.announceLoader ? kAnnounceCount : 0;
            d.nextAnnounceAt = now;
          } else {
            d.serial = d.cfg.serial;
            if (d.returnAfterUpgrade) {
              if (d.cfg.versionAfterUpgrade) d.version = d.cfg.versionAfterUpgrade;
              if (d.cfg.buildAfterUpgrade) d.build = d.cfg.buildAfterUpgrade;
            }
            d.settings = d.saved;  // a restart runs on the saved settings
            d.address = uint8_t(d.cfg.address + 2 * d.settings.softwareOffset);
          }
          d.route = false;
          d.rx.clear();
          d.startMs = now;
          ++d.restarts;
          // Return is delivered only when a Leave was delivered, so a restart that kept the link
          // shows no events to the handler.
          if (!d.returnKeepsLink) {
            OutItem back;
            back.isEvent = true;
            back.event = LinkEvent::Return;
            deliver.push_back(std::move(back));
          }
          d.returnKeepsLink = false;
          d.cv.notify_all();
        }
        bool live = d.attached && d.mode != ModuleMode::Restarting && !d.silent;
        if (live && d.settings.heartbeatMs && now >= d.nextBeatAt) {
          // Beats alternate between 0 and 1 by the parity of the count sent, and each one is
          // marked pending until the matching answer comes.
          d.beat = uint8_t(d.hb.sent & 1);  // up, down, up, ...
          OutItem beat;
          beat.bytes = {d.address, 2, kCmdHeartbeat, d.beat};
          deliver.push_back(std::move(beat));
          ++d.hb.sent;
          d.beatPending[d.beat] = true;
          // After a stall the next beat is not scheduled in the past, so missed beats are not sent
          // in a burst.
          d.nextBeatAt = std::max(d.nextBeatAt + d.settings.heartbeatMs, now + 1);
        }
        if (live && d.announceLeft && now >= d.nextAnnounceAt) {
          --d.announceLeft;
          d.nextAnnounceAt = now + kAnnouncePeriodMs;
          OutItem ann;
          ann.bytes = {d.address, 2, kCmdUpgrade, 0x02};
          deliver.push_back(std::move(ann));
        }
        // The queue is sorted by due time, so stopping at the first item not yet due delivers
        // everything that is due, in order.
        while (!d.outq.empty() && d.outq.front().due <= now) {
          deliver.push_back(std::move(d.outq.front()));
          d.outq.pop_front();
        }
        if (!deliver.empty()) {
          // The callbacks are copied so they can run unlocked; a sink that calls back into this
          // module would otherwise deadlock on mu.
          Sink sink = d.sink;
          LinkEventHandler onEvent = d.onEvent;
          lk.unlock();
          for (OutItem& item : deliver) {
            if (!item.isEvent) {
              if (sink) sink(item.bytes.data(), item.bytes.size());
              continue;
            }
            // The flash is dumped before the handler hears of the Leave, so the files are already
            // written when the host reacts to it.
            if (item.event == LinkEvent::Leave && !d.cfg.dumpDir.empty()) {
              std::string ignored;
              d.self->DumpFlash(d.cfg.dumpDir, &ignored);
            }
            if (onEvent) onEvent(item.event);
            // A Leave discards output queued behind it and starts the restart timer; items already
            // moved into this batch are still delivered.
            if (item.event == LinkEvent::Leave) {
              std::lock_guard<std::mutex> relk(d.mu);
              d.outq.clear();
              d.awaitingReturn = !d.neverReturn;
              d.returnAt = Impl::NowMs() + d.cfg.restartMs;
            }
          }
          lk.lock();
          continue;
        }
        // Sleeps until the earliest pending deadline, for at most kIdleWaitMs. Any queueing or
        // state change notifies cv and wakes it early.
        uint64_t wake = now + kIdleWaitMs;
        if (d.awaitingReturn) wake = std::min(wake, d.returnAt);
        if (live && d.settings.heartbeatMs) wake = std::min(wake, d.nextBeatAt);
        if (live && d.announceLeft) wake = std::min(wake, d.nextAnnounceAt);
        if (!d.outq.empty()) wake = std::min(wake, d.outq.front().due);
        if (wake > now) d.cv.wait_for(lk, std::chrono::milliseconds(wake - now));
      }
    });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lk(d.mu);
    d.running = false;
    return false;
  }
  return true;
}

// Routed modules stop only after this worker has been joined, so no worker is still running for a
// module being stopped.
void VirtualModule::Stop() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lk(d.mu);
    d.stopping = true;
    d.cv.notify_all();
  }
  if (d.worker.joinable()) d.worker.join();
  for (auto& m : d.network) m->Stop();
  std::lock_guard<std::mutex> lk(d.mu);
  d.running = false;
}

// Starts a fresh session: counters, parse state, routing and beat bookkeeping are reset, and the
// first beat is due one heartbeat period after attaching.
void VirtualModule::HostAttached() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Impl& d = *impl_;
  d.attached = true;
  d.route = false;
  d.rx.clear();
  d.assemblies.clear();
  d.hb = HeartbeatStats{};
  d.beatPending = {};
  d.lastAnswerAt = 0;
  d.nextBeatAt = Impl::NowMs() + d.settings.heartbeatMs;
  d.hostBytes = 0;
  // Output of an earlier session does not belong to this one.
  std::deque<OutItem> keep;
  for (OutItem& item : d.outq) {
    // Only queued events survive, so a pending Leave, Return or Drop still reaches the handler.
    if (item.isEvent) keep.push_back(std::move(item));
  }
  d.outq.swap(keep);
  d.cv.notify_all();
}

// With attached false the worker treats the module as not live, so no heartbeats or announcements
// are sent until the next attach.
void VirtualModule::HostDetached() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Impl& d = *impl_;
  d.attached = false;
  d.route = false;
  std::deque<OutItem> keep;
  for (OutItem& item : d.outq) {
    if (item.isEvent) keep.push_back(std::move(item));
  }
  d.outq.swap(keep);
}

// The fault thresholds are absolute counts of host bytes. For example, with 100 bytes received so
// far, DropLinkAfterBytes(10) sets the threshold at 110; a 15-byte call then parses 10 bytes,
// queues Drop and discards the other 5.
void VirtualModule::FromHost(const uint8_t* bytes, size_t length) {
  std::vector<std::pair<VirtualModule*, std::vector<uint8_t>>> forwards;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    Impl& d = *impl_;
    if (d.mode == ModuleMode::Restarting || d.silent) return;
    // Both faults count the host's bytes over every session, so a test can
    // place them anywhere in an exchange that spans a restart.
    size_t take = length;
    bool drop = false;
    bool mute = false;
    if (d.dropAfterBytes && d.dropAfterBytes - d.totalHostBytes <= take) {
      take = size_t(d.dropAfterBytes - d.totalHostBytes);
      drop = true;
    }
    if (d.silentAfterBytes && d.silentAfterBytes - d.totalHostBytes <= take) {
      take = size_t(d.silentAfterBytes - d.totalHostBytes);
      mute = true;
      // When both thresholds fall in one call, parsing stops at the earlier one, and the drop
      // fires only if its threshold is not past the point where the module goes silent.
      drop = drop && d.dropAfterBytes <= d.silentAfterBytes;
    }
    d.hostBytes += take;
    d.totalHostBytes += take;
    d.Parse(bytes, take);
    // The forwards are taken out under the lock, then delivered unlocked so that a routed module's
    // lock is never taken while this one's is held.
    forwards.swap(d.forwards);
    if (drop) {
      d.dropAfterBytes = 0;
      d.rx.clear();
      d.QueueEvent(LinkEvent::Drop);
    }
    if (mute) {
      d.silentAfterBytes = 0;
      d.GoSilent();
    }
  }
  // Packets for modules on the network pass through the router unchanged.
  for (auto& f : forwards) f.first->FromHostPacket(f.second.data(), f.second.size());
}

// Clears any partial packet so the forwarded packet is parsed from its own first byte.
void VirtualModule::FromHostPacket(const uint8_t* packet, size_t length) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->rx.clear();
  }
  FromHost(packet, length);
}

ModuleMode VirtualModule::Mode() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->mode;
}

bool VirtualModule::OnBus() const { return Mode() != ModuleMode::Restarting; }

uint32_t VirtualModule::CurrentSerial() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->serial;
}

uint8_t VirtualModule::Address() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->address;
}

uint8_t VirtualModule::Model() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->cfg.model;
}

bool VirtualModule::Routing() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->route;
}

HeartbeatStats VirtualModule::Heartbeats() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  HeartbeatStats s = impl_->hb;
  // An age of -1 means no heartbeat answer has come since the session started.
  s.lastAnswerAgeMs = impl_->lastAnswerAt ? int64_t(Impl::NowMs() - impl_->lastAnswerAt) : -1;
  return s;
}

uint32_t VirtualModule::Restarts() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->restarts;
}

// Woken by the cv notifications that restarts and returns send. It returns false if the mode does
// not match when the timeout ends.
bool VirtualModule::WaitForMode(ModuleMode mode, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                            [&] { return impl_->mode == mode; });
}

bool VirtualModule::WaitForRestarts(uint32_t count, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                            [&] { return impl_->restarts >= count; });
}

VirtualModule* VirtualModule::NetworkModule(uint8_t address) {
  return impl_->FindNetworkModule(address);
}

void VirtualModule::DropReplies(uint32_t n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->dropReplies = n;
}

void VirtualModule::DelayReplies(uint32_t ms) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->delayMs = ms;
}

// A mask of 0 cancels any pending corruption.
void VirtualModule::CorruptNextReply(size_t byteIndex, uint8_t xorMask) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->corruptPending = xorMask != 0;
  impl_->corruptIndex = byteIndex;
  impl_->corruptMask = xorMask;
}

void VirtualModule::ShortAcks(uint32_t n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->shortAcks = n;
}

void VirtualModule::WrongChecksums(uint32_t n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->wrongSums = n;
}

void VirtualModule::RefusePrepares(uint32_t n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->refusePrepares = n;
}

// The count is relative to the host bytes received so far; 0 cancels.
void VirtualModule::DropLinkAfterBytes(uint64_t n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->dropAfterBytes = n ? impl_->totalHostBytes + n : 0;
}

void VirtualModule::SilentAfterBytes(uint64_t n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->silentAfterBytes = n ? impl_->totalHostBytes + n : 0;
}

bool VirtualModule::Silent() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->silent;
}

// Read when a restart is scheduled: at delivery of a Leave, or at once by a restart that keeps the
// link.
void VirtualModule::NeverReturnFromLoader(bool on) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->neverReturn = on;
}

// Discards any partly received packet and queues a Drop behind output that is already waiting.
void VirtualModule::DropLink() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->rx.clear();
  impl_->QueueEvent(LinkEvent::Drop);
}

}  // namespace sim
