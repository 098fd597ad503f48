// Internals of the link table and the link record, for the code that creates
// links per transport (aLink_CreateUSB, aLink_CreateTCPIP, aLink_CreateSerial,
// aLink_CreateClient) and for the packet log. Not for application code.
//
// Every creation goes through aLinkManager_CreateLink: the transport says how
// its links are shared and checked (aLinkCreateRules) and how a stream is
// opened; the table does the rest. Entries are named by id only: no entry
// pointer leaves the table, so nothing can be used after the last destroy
// freed it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/aLink.h"
#include "common/aMutex.h"
#include "common/aThread.h"

// Packet log hooks. The packet log (a ring of records) lives outside this
// library; when it is switched on, its owner stores the ring and the two
// operations below in the link record, holding logMutex while it does. The
// reader and writer threads then record packets through logPut, under
// logMutex; aLink_Destroy calls logDestroy.
struct aPacketLog;
typedef aErr (*aLinkPacketLogPutProc)(aPacketLog* log, uint8_t direction, uint32_t length,
                                      const uint8_t* bytes);
typedef aErr (*aLinkPacketLogDestroyProc)(aPacketLog** pLog);
#define aLINK_LOG_OUTBOUND 1
#define aLINK_LOG_INBOUND 2
#define aLINK_LOG_NOTE 3

#define aLINK_CHECK 0xCEED

// The link record. Fields marked (reader) are used by the reader thread only
// while the link runs. running, status and the started flags are polled
// across threads and are atomics.
struct aLink {
  std::atomic<uint16_t> check{0};  // aLINK_CHECK once initialised
  int32_t id = 0;
  std::atomic<bool> running{false};
  std::atomic<int32_t> status{kLinkStatusInvalidStream};
  std::atomic<aPacketFifoHandle> inFifo{0};   // packets received from the module
  aPacket* rxPacket = nullptr;    // (reader) packet being assembled
  std::atomic<aPacketFifoHandle> outFifo{0};  // packets waiting to be written
  aThreadHandle inThread = nullptr;
  aThreadHandle outThread = nullptr;
  aThreadProc inProc = nullptr;
  aThreadProc outProc = nullptr;
  std::atomic<bool> inStarted{false};
  std::atomic<bool> outStarted{false};
  aStreamRef stream = nullptr;  // owned by the link
  int32_t hbState = 0;          // (reader) 0 idle, 2/3 answering an up/down beat
  std::atomic<int32_t> syncState{kSyncStateSynced};  // (reader) kSyncState*
  uint8_t syncByte = 0;                              // (reader)
  std::atomic<uint64_t> lastSyncRequestMs{0};       // pacing of sync requests
  // Sync requests written since aLink_Sync began, and the answers to them
  // the reader has seen, so that aLink_Sync knows when no answer is left.
  std::atomic<uint32_t> syncRequestsWritten{0};
  std::atomic<uint32_t> syncAnswersSeen{0};

  // Packet log: see above. All four guarded by logMutex.
  aPacketLog* packetLog = nullptr;
  int32_t logSize = 0;
  aMutexHandle logMutex = nullptr;
  aLinkPacketLogPutProc logPut = nullptr;
  aLinkPacketLogDestroyProc logDestroy = nullptr;

  aPacketFilter userFilter = nullptr;  // guarded by userFilterMutex
  void* userFilterRef = nullptr;
  aMutexHandle userFilterMutex = nullptr;
  std::atomic<bool> pooled{false};

  // Writer: failure streak bookkeeping, so a dead transport is logged once.
  bool writeFailing = false;
  uint64_t writeFailures = 0;

  // Serialises Init, Start, Stop and Reset of this record.
  std::recursive_mutex control;

  ~aLink();  // frees the mutexes; everything else is freed by aLink_Destroy
};

// Identity of a link's transport, by kind: USB: serial number; TCPIP:
// serial number, IPv4 address, port; SERIAL: serial number; aEther client:
// address, port, client number; legacy (LINK_TYPE_NONE): -1.
struct aLinkIdentity {
  int32_t ident0 = 0;
  int32_t ident1 = 0;
  int32_t ident2 = 0;
  linkType type = LINK_TYPE_NONE;
};

// What differs between the transports when a link is made.
struct aLinkCreateRules {
  aLinkIdentity identity;
  // A link to the same module (same ident0 and type) is shared: the create
  // adds a use to it instead of opening a second stream.
  bool shared = false;
  // A shared link held by a link server is not handed out (0 instead).
  bool refuseServed = false;
  // The link must reach byte alignment (aLink_Sync) before it is handed out.
  bool sync = false;
};

// Opens the new link's stream into *out. Whatever it stores in *out belongs
// to the link from then on, also when it returns an error.
typedef std::function<aErr(aStreamRef* out)> aLinkOpenProc;

// The one creation path. Under the table mutex, in one step: a shared link
// to the same module that is up gets one more use and its id is returned; a
// link to it that is still being made or torn down by another thread is
// waited for (at most aLINK_CREATE_WAIT_MS), so one module never has two
// links at once; otherwise a new entry is reserved. The stream is then
// opened, the link initialised, started and, when the rules ask, aligned,
// all without the mutex; success makes the entry visible to other creators
// with one use. Any failure tears the entry down again: 0, no entry left.
// what names the module in log lines.
#define aLINK_CREATE_WAIT_MS 15000
int32_t aLinkManager_CreateLink(const aLinkCreateRules& rules, const aLinkOpenProc& open,
                                const char* what);

// Adds one use to the link id; returns id, or 0 when it names no link that
// is up (aLink_CreateClient with a reference).
int32_t aLinkManager_AddUse(int32_t id);

// New entry with use count 0 and a zeroed link record, up at once (for
// tests and tools that set a link up step by step); returns its id.
int32_t aLinkManager_Create2(int32_t ident0, int32_t ident1, int32_t ident2, linkType type);
int32_t aLinkManager_Create(int32_t ident0, int32_t ident1, linkType type);
// Id of the link to (ident0, type), 0 when there is none.
int32_t aLinkManager_FindByIdentifier(int32_t ident0, linkType type);
// Adds delta to the use count of id; returns the new count, or -1 when id
// names no link. A delta of 0 reads the count.
int32_t aLinkManager_ChangeUseCount(int32_t id, int32_t delta);
// Marks the link id as held by a link server (NULL: not held). aErrParam
// when id names no link.
aErr aLinkManager_SetServer(int32_t id, void* server);
// Copies the transport identity of id; false when id names no link.
bool aLinkManager_GetIdentity(int32_t id, aLinkIdentity* out);
// The link record of id (a shared reference), or empty. A link being torn
// down by its last destroy is not found.
std::shared_ptr<aLink> aLinkManager_GetLink(int32_t id);

// Prepares the record of an existing entry over stream (which the link then
// owns; NULL gives status kLinkStatusInvalidStream). Fresh queues, packet and
// filter mutex; stopped. Returns id, or 0 when the id names no entry.
int32_t aLink_Init(int32_t id, aStreamRef stream);

// Stops the threads (writing route-off first). aErrParam for NULL,
// aErrUnknown when a thread cannot be joined.
aErr aLink_Stop(aLink* link);

// Stream reopening for aLink_Reset. A transport registers, per link type, a
// function that opens a new stream from the entry's identity (ident0..2 as
// listed at aLinkIdentity) and stores it in *out. An opener registered for
// AETHER also serves the other aEther kinds unless they have their own.
// Registering NULL removes it. Safe from any thread.
typedef aErr (*aLinkStreamOpener)(int32_t ident0, int32_t ident1, int32_t ident2,
                                  aStreamRef* out);
void aLink_SetStreamOpener(linkType type, aLinkStreamOpener opener);
