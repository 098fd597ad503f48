// The process-wide table of links: ids, entries, use counts, the legacy
// creation over a caller's stream, destruction and reset; link specifiers.
#include "common/aLinkManagerInternal.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>

#include "common/aLinkThreads.h"
#include "common/aLog.h"
#include "common/aTime.h"

#define aLINK_RESET_ATTEMPTS 20
#define aLINK_RESET_PAUSE_MS 100

namespace {

// One link-table entry. Only this file sees entries; everyone else names a
// link by its id.
struct aLinkEntry {
  enum class State { Opening, Up, Closing };
  int32_t id = 0;          // unique for the process lifetime
  int32_t baseLinkId = 0;  // client link made for a link server: its device link
  void* server = nullptr;  // link server serving this device, if any
  aLinkIdentity identity;
  State state = State::Up;
  int16_t useCount = 0;
  std::shared_ptr<aLink> link;  // shared so that an operation in flight
                                // keeps the record alive across a destroy
};

// The table: newest entry first; ids only grow. Every field of every entry
// is guarded by mutex; changed is signalled when an entry comes up or goes.
struct LinkTable {
  std::mutex mutex;  // "aLink_Managed"
  std::condition_variable changed;
  std::list<std::unique_ptr<aLinkEntry>> entries;
  int32_t nextID = 1;
};

LinkTable& sTable() {
  static LinkTable table;
  return table;
}

// Callers hold the table mutex. Entries being torn down are not found by id.
aLinkEntry* sLookupLocked(int32_t id) {
  for (auto& e : sTable().entries)
    if (e->id == id && e->state != aLinkEntry::State::Closing) return e.get();
  return nullptr;
}

aLinkEntry* sLookupIdentityLocked(int32_t ident0, linkType type) {
  for (auto& e : sTable().entries)
    if (e->identity.ident0 == ident0 && e->identity.type == type) return e.get();
  return nullptr;
}

// The link a create may share: the same module at the same place. Over USB
// and TCP/IP the place is part of the identity (bus and port path; address
// and port), since modules waiting in their loader all show one serial
// number and must never share a link. The caller holds the mutex.
aLinkEntry* sLookupSameModuleLocked(const aLinkIdentity& identity) {
  for (auto& e : sTable().entries) {
    if (e->identity.ident0 != identity.ident0 || e->identity.type != identity.type) continue;
    const bool samePlace = e->identity.ident1 == identity.ident1 && e->identity.ident2 == identity.ident2;
    // A USB link made by serial number alone (no place) is the module of
    // that serial number wherever it sits.
    const bool unplaced = identity.type == USB && (e->identity.ident1 == 0 || identity.ident1 == 0);
    if (identity.type != USB && identity.type != TCPIP) return e.get();
    if (samePlace || unplaced) return e.get();
  }
  return nullptr;
}

// A new entry at the head of the table; the caller holds the mutex.
aLinkEntry* sAddLocked(const aLinkIdentity& identity, aLinkEntry::State state) {
  LinkTable& table = sTable();
  try {
    auto entry = std::make_unique<aLinkEntry>();
    entry->link = std::make_shared<aLink>();
    entry->identity = identity;
    entry->state = state;
    entry->id = table.nextID++;
    entry->link->id = entry->id;
    table.entries.push_front(std::move(entry));
    return table.entries.front().get();
  } catch (...) {
    return nullptr;
  }
}

void sRemoveLocked(aLinkEntry* entry) {
  sTable().entries.remove_if([entry](const std::unique_ptr<aLinkEntry>& e) {
    return e.get() == entry;
  });
  sTable().changed.notify_all();
}

std::mutex gOpenerMutex;
std::map<linkType, aLinkStreamOpener>& sOpeners() {
  static std::map<linkType, aLinkStreamOpener> openers;
  return openers;
}

aLinkStreamOpener sOpenerFor(linkType type) {
  std::lock_guard<std::mutex> guard(gOpenerMutex);
  auto& openers = sOpeners();
  auto it = openers.find(type);
  if (it != openers.end()) return it->second;
  if (isAETHER(type)) {
    it = openers.find(AETHER);
    if (it != openers.end()) return it->second;
  }
  return nullptr;
}

}  // namespace

// --- Link specifiers --------------------------------------------------------

linkSpec* aLinkSpec_Create(linkType type) {
  linkSpec* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
  if (spec) spec->type = type;
  return spec;
}

linkSpec* aLinkSpec_Copy(linkSpec spec) {
  linkSpec* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
  if (copy) memcpy(copy, &spec, sizeof(linkSpec));
  return copy;
}

aErr aLinkSpec_Destroy(linkSpec** pSpec) {
  if (!pSpec || !*pSpec) return aErrParam;
  free(*pSpec);
  *pSpec = NULL;
  return aErrNone;
}

// --- Table operations -------------------------------------------------------

int32_t aLinkManager_Create2(int32_t ident0, int32_t ident1, int32_t ident2, linkType type) {
  aLinkIdentity identity;
  identity.ident0 = ident0;
  identity.ident1 = ident1;
  identity.ident2 = ident2;
  identity.type = type;
  std::lock_guard<std::mutex> guard(sTable().mutex);
  aLinkEntry* entry = sAddLocked(identity, aLinkEntry::State::Up);
  return entry ? entry->id : 0;
}

int32_t aLinkManager_Create(int32_t ident0, int32_t ident1, linkType type) {
  return aLinkManager_Create2(ident0, ident1, 0, type);
}

int32_t aLinkManager_FindByIdentifier(int32_t ident0, linkType type) {
  std::lock_guard<std::mutex> guard(sTable().mutex);
  aLinkEntry* entry = sLookupIdentityLocked(ident0, type);
  return entry ? entry->id : 0;
}

int32_t aLinkManager_ChangeUseCount(int32_t id, int32_t delta) {
  std::lock_guard<std::mutex> guard(sTable().mutex);
  aLinkEntry* entry = sLookupLocked(id);
  if (!entry) return -1;
  entry->useCount = static_cast<int16_t>(entry->useCount + delta);
  return entry->useCount;
}

int32_t aLinkManager_AddUse(int32_t id) {
  std::lock_guard<std::mutex> guard(sTable().mutex);
  aLinkEntry* entry = sLookupLocked(id);
  if (!entry || entry->state != aLinkEntry::State::Up) return 0;
  entry->useCount++;
  return id;
}

aErr aLinkManager_SetServer(int32_t id, void* server) {
  std::lock_guard<std::mutex> guard(sTable().mutex);
  aLinkEntry* entry = sLookupLocked(id);
  if (!entry) return aErrParam;
  entry->server = server;
  return aErrNone;
}

bool aLinkManager_GetIdentity(int32_t id, aLinkIdentity* out) {
  std::lock_guard<std::mutex> guard(sTable().mutex);
  aLinkEntry* entry = sLookupLocked(id);
  if (!entry || !out) return false;
  *out = entry->identity;
  return true;
}

std::shared_ptr<aLink> aLinkManager_GetLink(int32_t id) {
  std::lock_guard<std::mutex> guard(sTable().mutex);
  aLinkEntry* entry = sLookupLocked(id);
  return entry ? entry->link : nullptr;
}

void aLink_SetStreamOpener(linkType type, aLinkStreamOpener opener) {
  std::lock_guard<std::mutex> guard(gOpenerMutex);
  if (opener)
    sOpeners()[type] = opener;
  else
    sOpeners().erase(type);
}

// --- Creation, destruction, reset -----------------------------------------

// Releases what the link record owns, once its threads have stopped. The
// mutexes go with the record itself, when the last reference drops.
static aErr sReleaseLink(aLink* link) {
  aPacketFifoHandle in = link->inFifo.exchange(0);
  aPacketFifoHandle out = link->outFifo.exchange(0);
  aPacketFifo_Destroy(&in);
  aErr err = aPacketFifo_Destroy(&out);
  if (link->rxPacket) aPacket_Destroy(&link->rxPacket);
  if (link->logMutex) {
    aMutex_Lock(link->logMutex);
    if (link->packetLog && link->logDestroy) link->logDestroy(&link->packetLog);
    link->packetLog = nullptr;
    aMutex_Unlock(link->logMutex);
  }
  if (link->stream) aStream_Destroy(&link->stream);
  return err;
}

// Tears down an entry already marked Closing (so no lookup finds it and
// creators for the same module wait), then removes it from the table. The
// stop writes route-off and takes up to one writer wait.
static aErr sTearDown(aLinkEntry* entry) {
  aErr err = aErrUnknown;
  std::shared_ptr<aLink> link = entry->link;
  int32_t base = 0;
  {
    std::lock_guard<std::mutex> guard(sTable().mutex);
    base = entry->baseLinkId;
  }
  if (link) {
    if (link->userFilterMutex) {
      aMutex_Lock(link->userFilterMutex);
      link->userFilter = nullptr;
      link->userFilterRef = nullptr;
      aMutex_Unlock(link->userFilterMutex);
    }
    std::lock_guard<std::recursive_mutex> guard(link->control);
    aLink_Stop(link.get());
    if (base) aLink_Destroy(&base);
    err = sReleaseLink(link.get());
    link->check = 0;
  }
  std::lock_guard<std::mutex> guard(sTable().mutex);
  sRemoveLocked(entry);
  return err;
}

int32_t aLinkManager_CreateLink(const aLinkCreateRules& rules, const aLinkOpenProc& open,
                                const char* what) {
  LinkTable& table = sTable();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(aLINK_CREATE_WAIT_MS);
  aLinkEntry* entry = nullptr;
  {
    std::unique_lock<std::mutex> lock(table.mutex);
    while (rules.shared) {
      aLinkEntry* found = sLookupSameModuleLocked(rules.identity);
      if (!found) break;
      if (found->state == aLinkEntry::State::Up) {
        // A module served by a link server is reached as that server's client.
        if (rules.refuseServed && found->server) return 0;
        found->useCount++;
        return found->id;
      }
      // Another thread is making or tearing down this module's link: its
      // outcome decides whether there is a link to share.
      if (table.changed.wait_until(lock, deadline) == std::cv_status::timeout &&
          sLookupSameModuleLocked(rules.identity) == found) {
        lock.unlock();
        Log::log(DEBUG_Network, "link to %s: another link to it did not come up or go\n",
                 what);
        return 0;
      }
    }
    entry = sAddLocked(rules.identity, aLinkEntry::State::Opening);
    if (!entry) return 0;
  }

  const int32_t id = entry->id;
  aStreamRef stream = nullptr;
  aErr err = open(&stream);
  if (err != aErrNone)
    Log::log(DEBUG_Network, "link to %s: no stream: %s\n", what, aError_GetErrorText(err));
  // The record takes the stream in every case, so the teardown closes it.
  if (aLink_Init(id, stream) != id && err == aErrNone) err = aErrConnection;
  if (err == aErrNone && !stream) err = aErrConnection;
  if (err == aErrNone) {
    err = aLink_Start(id);
    if (err != aErrNone)
      Log::log(DEBUG_Network, "link to %s: start failed: %s\n", what, aError_GetErrorText(err));
  }
  if (err == aErrNone && rules.sync) {
    err = aLink_Sync(id);
    if (err != aErrNone)
      Log::log(DEBUG_Network, "link to %s: no byte alignment: %s\n", what,
               aError_GetErrorText(err));
  }
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    if (err == aErrNone) {
      entry->useCount = 1;
      entry->state = aLinkEntry::State::Up;
      table.changed.notify_all();
      return id;
    }
    entry->state = aLinkEntry::State::Closing;
  }
  sTearDown(entry);
  return 0;
}

int32_t aLink_Create(aStreamRef stream) {
  aLinkCreateRules rules;
  rules.identity.ident0 = -1;
  rules.identity.type = LINK_TYPE_NONE;
  // A link without a stream could never carry a packet: refuse it.
  return aLinkManager_CreateLink(
      rules,
      [stream](aStreamRef* out) {
        *out = stream;
        return stream ? aErrNone : aErrParam;
      },
      "a caller's stream");
}

aErr aLink_Destroy(int32_t* pId) {
  if (!pId) return aErrParam;
  const int32_t id = *pId;
  *pId = 0;
  aLinkEntry* entry = nullptr;
  {
    std::lock_guard<std::mutex> guard(sTable().mutex);
    entry = sLookupLocked(id);
    // An entry still being made belongs to its creator alone.
    if (!entry || entry->state != aLinkEntry::State::Up) return aErrParam;
    if (--entry->useCount > 0) return aErrNone;
    // Marked under the same lock that counted the last use: no creator can
    // add a use to it from now on, and no second destroy can find it.
    entry->state = aLinkEntry::State::Closing;
  }
  return sTearDown(entry);
}

aErr aLink_Reset(int32_t id) {
  aLinkIdentity identity;
  if (!aLinkManager_GetIdentity(id, &identity)) return aErrParam;
  std::shared_ptr<aLink> link = aLinkManager_GetLink(id);
  if (!link) return aErrParam;
  std::lock_guard<std::recursive_mutex> guard(link->control);

  aLink_Stop(link.get());
  aPacketFifoHandle in = link->inFifo.exchange(0);
  aPacketFifoHandle out = link->outFifo.exchange(0);
  aPacketFifo_Destroy(&in);
  aPacketFifo_Destroy(&out);
  if (link->stream) aStream_Destroy(&link->stream);

  const linkType type = identity.type;
  aStreamRef stream = nullptr;
  aErr err = aErrParam;
  if (type == USB || type == TCPIP || isAETHER(type)) {
    aLinkStreamOpener opener = sOpenerFor(type);
    for (int attempt = 0; opener && attempt < aLINK_RESET_ATTEMPTS; attempt++) {
      // USB by serial number, TCPIP by address and port, aEther kinds by
      // address and port: the opener picks what its kind needs.
      err = opener(identity.ident0, identity.ident1, identity.ident2, &stream);
      if (err == aErrNone && stream) break;
      if (err == aErrNone) err = aErrConnection;
      stream = nullptr;
      aLink_SleepMs(aLINK_RESET_PAUSE_MS);
    }
  }
  if (aLink_Init(id, stream) != id) return err ? err : aErrResource;
  if (!stream) return err;
  return aLink_Start(id);
}
