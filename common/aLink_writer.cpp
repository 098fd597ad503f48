// The link's writer thread: takes packets from the outbound queue and writes
// them to the stream, one write per packet or, in pooled mode, batches of up
// to aLINK_POOL_BYTES. A write failure does not stop the link (the transport
// may recover), but the first failure of a streak, and the recovery after it,
// go to the diagnostic log so that a dead transport can be diagnosed.
#include "common/aLinkThreads.h"
#include "common/aLog.h"

static void sNoteWriteResult(aLink* link, aErr err, uint32_t packets) {
  if (err == aErrNone) {
    if (link->writeFailing) {
      Log::log(DEBUG_Network,
               "link %d: stream writes work again; %llu packet(s) were lost\n", link->id,
               static_cast<unsigned long long>(link->writeFailures));
      link->writeFailing = false;
      link->writeFailures = 0;
    }
    return;
  }
  if (!link->writeFailing) {
    Log::log(DEBUG_Network,
             "link %d: stream write failed (%s: %s); packets are dropped until writes "
             "succeed again\n",
             link->id, aError_GetErrorText(err), aError_GetErrorDescription(err));
    link->writeFailing = true;
  }
  link->writeFailures += packets;
}

// Counts the sync requests among the packets going out (taken from the
// queue, so that one being written already counts).
static void sCountSyncRequest(aLink* link, const aPacket* p) {
  if (p->address == cmdMAGIC && p->dataSize == 0) link->syncRequestsWritten++;
}

static aErr sWritePacket(aLink* link, const aPacket* p) {
  uint8_t wire[aPACKET_MAXWIRE];
  size_t n = 0;
  aErr err = aPacket_GetBytes(p, wire, sizeof(wire), &n);
  if (err == aErrNone) err = aStream_Write(link->stream, wire, n);
  return err;
}

// Appends queued packets to batch while a whole packet still fits; each one
// goes to the packet log as it joins the batch.
static uint32_t sFillBatch(aLink* link, uint8_t* batch, size_t* length) {
  uint32_t count = 0;
  while (*length <= aLINK_POOL_BYTES - aPACKET_MAXWIRE) {
    aPacket* next = aPacketFifo_Get(link->outFifo);
    if (!next) break;
    sCountSyncRequest(link, next);
    size_t n = 0;
    if (aPacket_GetBytes(next, batch + *length, aLINK_POOL_BYTES - *length, &n) == aErrNone) {
      *length += n;
      count++;
      aLink_LogPacket(link, aLINK_LOG_OUTBOUND, next);
    }
    aPacket_Destroy(&next);
  }
  return count;
}

void* aLink_OutPipeProcess(void* vpLink) {
  aLink* link = static_cast<aLink*>(vpLink);
  uint8_t batch[aLINK_POOL_BYTES];
  link->outStarted = true;

  while (link->running) {
    aPacket* p = aPacketFifo_Await(link->outFifo, aLINK_THREAD_WAIT_MS);
    if (!p) continue;
    sCountSyncRequest(link, p);
    aErr err;
    uint32_t packets = 1;
    const bool pooled = link->pooled;
    if (!pooled) {
      // Logged before the write: once written, the answer may arrive (and be
      // read next to the log) before this thread runs again.
      aLink_LogPacket(link, aLINK_LOG_OUTBOUND, p);
      err = sWritePacket(link, p);
    } else {
      size_t length = 0;
      err = aPacket_GetBytes(p, batch, sizeof(batch), &length);
      if (err == aErrNone) {
        aLink_LogPacket(link, aLINK_LOG_OUTBOUND, p);
        packets += sFillBatch(link, batch, &length);
        err = aStream_Write(link->stream, batch, length);
      }
    }
    sNoteWriteResult(link, err, packets);
    aPacket_Destroy(&p);
  }

  // Stopping: whatever is still queued (the route-off packet among it) goes
  // out packet by packet, and into the packet log like every other packet.
  for (aPacket* p = aPacketFifo_Get(link->outFifo); p; p = aPacketFifo_Get(link->outFifo)) {
    aLink_LogPacket(link, aLINK_LOG_OUTBOUND, p);
    sNoteWriteResult(link, sWritePacket(link, p), 1);
    aPacket_Destroy(&p);
  }
  return NULL;
}
