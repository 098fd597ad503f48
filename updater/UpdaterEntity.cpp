// The upgrade entity: one request packet and (mostly) one reply per step.
#include "updater/UpdaterEntity.h"

#include <stdio.h>
#include <string.h>

#include "api/autoGen_SystemClass_CPP.h"
#include "common/aBytes.h"
#include "common/aDefs.h"
#include "common/aPacket.h"
#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "updater/UpdateStop.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/Updater_resume.h"

using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::Reenumeration;
using Corvanta::Tessaline::SystemClass;

namespace {

// Two of a packet's data bytes hold the upgrade command and the val_UPGRADE_DATA subcommand, so a
// data packet carries at most this many firmware bytes.
constexpr uint8_t kDataPerPacket = aPACKET_MAXDATA - 2;  // 26
// Searches per pass in _reconnect; it makes up to two passes, so a module may be looked for up to
// ten times.
constexpr int kReconnectAttempts = 5;
// Without waiting for the link to drop (a routed module, whose router's link
// stays up), the host gives the module this long to take the reboot.
constexpr uint32_t kRebootPollMs = 250;
// While waiting, the link's state is looked at this often: a dropped link is
// seen within this time, not a quarter second later.
constexpr uint32_t kRebootCheckMs = 10;

}  // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// m_ueiData is cleared so every block goes packet by packet until CheckUEIDataSupport succeeds
// again; validate turns on the sum check after each block, and noWait cuts LoaderReboot's wait to
// one pause.
void UpdaterEntity::init(Module* module, uint8_t index, bool validate, bool noWait) {
  m_module = module;
  m_validate = validate;
  m_noWait = noWait;
  m_ueiData = false;
  EntityClass::init(module, cmdUPGRADE, index);
}

void UpdaterEntity::SetPlace(const char* place) {
  // A null place is kept as empty, and snprintf cuts a place longer than m_place; an empty place
  // makes _reconnect's second pass look by serial number instead of by place.
  snprintf(m_place, sizeof m_place, "%s", place ? place : "");
}

aErr UpdaterEntity::send(const uint8_t* request, uint8_t length) {
  // Every request starts here, so a Ctrl-C or SIGTERM ends the update between packets, before any
  // part of this request is sent.
  if (UpdateStop_Requested()) return aErrCancel;
  const uint8_t upgrade[1] = {cmdUPGRADE};
  uint32_t dropped = 0;
  // Upgrade replies still queued from an earlier request are dropped first, so the reply that
  // receive takes belongs to this request.
  dropPackets(upgrade, 1, &dropped);
  if (dropped)
    Log::log(DEBUG_Network_FIRM, "NETWORK: dropped %u upgrade replies queued before the request\n",
             dropped);
  return sendPacket(cmdUPGRADE, length, request);
}

aErr UpdaterEntity::receive(uint8_t sub, uint8_t* reply, uint8_t* length) {
  // A reply matches on its first two bytes, the upgrade command and the subcommand; *length
  // carries that match length in and, as the callers use it, the reply's length out, those two
  // bytes included.
  const uint8_t match[2] = {cmdUPGRADE, sub};
  *length = sizeof(match);
  return receivePacket(match, length, reply);
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  const uint8_t request[1] = {val_UPGRADE_INIT};
  aErr err = send(request, 1);
  if (err) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  err = receive(val_UPGRADE_INIT, reply, &length);
  if (err) return err;
  // The load base is the big-endian word at reply bytes 2 to 5, so the reply needs at least 6
  // bytes.
  if (length <= 5) return aErrPacket;
  const uint32_t base = aBytes_GetBE32(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                                    uint16_t& blockSize) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n",
           static_cast<int>(length), flags, blockSize);
  // block starts with a four-byte big-endian address, followed by the data; the request echoes
  // those four bytes unchanged after the flags.
  if (!block || length < 4) return aErrParam;
  const uint32_t address = aBytes_GetBE32(block);
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
           flags, block[0], block[1], block[2], block[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
  const uint8_t request[6] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
  aErr err = send(request, sizeof(request));
  if (err) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t replyLength = 0;
  err = receive(val_UPGRADE_STATUS, reply, &replyLength);
  if (err) return err;
  // reply[2] is the module's status (0 accepts); bytes 3 and 4 give the block size big-endian, so
  // 0x02 0x00 gives 512. The blockSize passed in is only logged and then overwritten.
  if (replyLength < 5 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  blockSize = static_cast<uint16_t>((reply[3] << 8) | reply[4]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
           blockSize);
  return aErrNone;
}

// The module is looked for where its link was, then under the default
// serial number; a USB module that re-enumerated may stay invisible to a
// long-lived USB library context, so the wait refreshes it before every
// third search of each.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  // The old link is dropped first, so awaitReturn searches afresh.
  m_module->disconnect();
  Reenumeration plan;
  plan.ways = Reenumeration::kReconnect;
  plan.requireAnswer = true;  // a module that does not answer yet is tried again
  plan.tries = kReconnectAttempts;
  plan.firstPauseMs = delayMs;
  plan.stopRequested = UpdateStop_Requested;
  plan.onRefresh = [] { Log::log(DEBUG_Network, "NETWORK: refreshing the USB context before reconnecting\n"); };
  plan.beforeSearch = [](int index) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", index + 1,
             kReconnectAttempts);
  };
  plan.afterMiss = [delayMs](int) {
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
             static_cast<int>(delayMs));
  };
  aErr err = m_module->awaitReturn(plan);
  if (err == aErrNone) Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
  // A cancel ends here too: the stop request reached the wait, so no second pass is tried.
  if (err == aErrNone || err == aErrCancel) return err;
  // With a known place, only the loader waiting there is ours; other
  // modules may wait in their loader under the same serial number.
  plan.ways = m_place[0] ? Reenumeration::kLoaderAtPlace : Reenumeration::kLoaderSerial;
  plan.place = m_place;
  plan.beforeSearch = [](int index) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", index + 1,
             kReconnectAttempts);
  };
  // The second pass keeps the first pass's tries, first pause, stop check and callbacks; only the
  // ways, the place and the logged line change.
  err = m_module->awaitReturn(plan);
  if (err == aErrNone) Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
  return err;
}

aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  const uint8_t request[1] = {val_UPGRADE_LOAD};
  aErr err = send(request, 1);
  if (err) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  // A reply to the load request means the loader started without the link dropping.
  if (receive(val_UPGRADE_LOAD, reply, &length) == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // No reply: the module may have restarted into its loader and left the link, so it is found
  // again, with a 500 ms pause before the first search, and the load reply is then awaited on the
  // new link.
  err = _reconnect(500);
  // Cancel is passed on so the caller reports a stop; every other failure here and below becomes
  // aErrTimeout.
  if (err == aErrCancel) return err;
  if (err) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  err = receive(val_UPGRADE_LOAD, reply, &length);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
  }
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
           aError_GetErrorText(err));
  return aErrTimeout;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  const aErr err = m_module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
  // On success every later block takes the UEI path in _block_transfer; a failure leaves m_ueiData
  // as it was.
  if (err == aErrNone) m_ueiData = true;
  return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  SystemClass system;
  system.init(m_module, 0);
  uint32_t features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n",
           static_cast<int>(features), err);
  if (err) return err;
  // The top bit of the protocol features announces pooled packets; without it nothing changes and
  // the call succeeds.
  if (features & 0x80000000u) {
    Corvanta::Tessaline::Link* link = m_module->getLink();
    if (!link) return aErrConnection;
    return link->enablePooledPackets(true);
  }
  return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
  // The loader goes over as one block with no write step; the block count is only kept for logging
  // and then dropped.
  if (!block || length < 4) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n",
           aBytes_GetBE32(block), static_cast<int>(length - 4));
  uint32_t count = 0;
  return _block_transfer(block + 4, length - 4, count);
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (!block || length < 4) return aErrParam;
  // Without this check a zero block size would make every chunk empty and the loop would never
  // end.
  if (blockSize == 0) return aErrSize;  // a module that names no block size
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n",
           aBytes_GetBE32(block), static_cast<int>(length - 4));
  const uint8_t* data = block + 4;
  // Example: a 1004-byte block with blockSize 512 carries 1000 data bytes, sent as chunks of 512
  // and 488, each transferred and then written.
  uint32_t remaining = length - 4;
  uint32_t count = 0;
  aErr err = aErrNone;
  m_accepted = 0;
  display.display_progress(true);
  while (remaining > 0 && !err) {
    const uint32_t chunk = remaining < blockSize ? remaining : blockSize;
    err = _block_transfer(data, chunk, count);
    if (err) break;
    data += chunk;
    remaining -= chunk;
    ++count;
    display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
             static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(length));
    // The chunk is committed only after its transfer; a failed write ends the loop at its next
    // check.
    err = FirmwareWrite(chunk);
    // m_accepted counts only data bytes whose write the module confirmed: 512, then 1000 in the
    // example, so after a failure it holds the last confirmed total.
    if (!err) m_accepted = length - 4 - remaining;
  }
  // The progress bar is hidden on failure as on success.
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
           static_cast<int>(length - remaining), static_cast<int>(length));
  if (err) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t size) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
           static_cast<int>(size));
  // The chunk size goes big-endian in two bytes; blockSize is 16-bit, so any chunk fits.
  const uint8_t request[3] = {val_UPGRADE_WRITE, static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size)};
  aErr err = send(request, sizeof(request));
  if (err) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
             aError_GetErrorText(err));
    return err;
  }
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  err = receive(val_UPGRADE_STATUS, reply, &length);
  // A failed or short reply counts as status 0xFF, that is, as a refusal.
  const uint8_t status = (err == aErrNone && length >= 3) ? reply[2] : 0xFF;
  if (err || status != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const uint8_t request[1] = {val_UPGRADE_REBOOT};
  // The wait below runs even when the reboot request could not be sent; result keeps that error.
  aErr result = send(request, 1);
  if (result) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  const uint64_t deadline = aTime_GetMSTicks() + kRebootWaitMs;
  // The reboot is seen as the link dropping; until then the outer loop turns, bounded by
  // kRebootWaitMs.
  bool dropped = !m_module->isConnected();
  while (!dropped) {
    // The spinner turns and the log says so once a quarter second; between,
    // the link's state is looked at every few milliseconds.
    const uint64_t turn = aTime_GetMSTicks() + kRebootPollMs;
    while (!m_noWait && aTime_GetMSTicks() < turn && m_module->isConnected()) aTime_MSSleep(kRebootCheckMs);
    // With noWait the link is not watched: one pause of kRebootPollMs, one check, and the loop
    // ends.
    if (m_noWait) aTime_MSSleep(kRebootPollMs);
    display.update_spinner(true, "Verifying Update");
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    dropped = !m_module->isConnected();
    // The deadline is checked after the link, so a link that drops in the last turn still counts
    // as dropped.
    if (m_noWait || aTime_GetMSTicks() >= deadline) break;
  }
  display.update_spinner(false, "Verifying Update");
  // The probe runs only after a full wait that saw no drop and a request that was sent; a failed
  // probe becomes the result.
  if (!dropped && !m_noWait && !result) {
    // The link stayed up: a module that rebooted behind a link that survives
    // (a serial adapter, a hub) answers again; one that is gone does not.
    SystemClass system;
    system.init(m_module, 0);
    uint32_t serial = 0;
    const aErr probe = system.getSerialNumber(&serial);
    if (probe) {
      Log::log(0, "NETWORK: The module kept its link after the reboot but does not answer (%d, %s)\n",
               probe, aError_GetErrorText(probe));
      result = probe;
    } else {
      Log::log(DEBUG_Network_FIRM, "NETWORK: The module kept its link through the reboot and answers\n");
    }
  }
  return result;
}

aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& count) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t sum = 0;
  uint32_t remaining = length;
  aErr err = aErrNone;
  // With UEI data the whole block goes in one setUEIBytes call; otherwise it goes in packets of up
  // to kDataPerPacket bytes, each acknowledged.
  if (m_ueiData) {
    err = _block_transfer_uei_helper(data, length, count, sum);
    if (err) return err;
    remaining = 0;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  } else {
    uint32_t repeats = 0;
    while (remaining > 0 && !err) {
      // A 60-byte block goes as 26, 26 and 8 bytes.
      const uint8_t k = remaining < kDataPerPacket ? static_cast<uint8_t>(remaining) : kDataPerPacket;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", k);
      uint8_t request[1 + kDataPerPacket];
      request[0] = val_UPGRADE_DATA;
      memcpy(request + 1, data, k);
      err = send(request, static_cast<uint8_t>(1 + k));
      if (err) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
        return err;
      }
      uint8_t reply[aPACKET_MAXDATA];
      uint8_t replyLength = 0;
      if (receive(val_UPGRADE_DATA, reply, &replyLength) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = aErrPacket;
        break;
      }
      // reply[2] is how many bytes the module took; a short reply counts as none.
      const uint8_t accepted = replyLength >= 3 ? reply[2] : 0;
      if (accepted != k) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                 accepted, k);
        // A refused packet is sent again unchanged, since data and remaining do not move; once
        // refusals in a row exceed kMaxDataRepeats, err ends the loop at its next check.
        if (++repeats > kMaxDataRepeats) {
          Log::log(0, "NETWORK: Data packet refused %u times in a row (acknowledged %d of %d bytes); giving up on this chunk\n",
                   repeats, accepted, k);
          err = aErrPacket;
        }
        continue;
      }
      // The refusal count restarts at each accepted packet, so only refusals in a row count.
      repeats = 0;
      // The sum adds each accepted byte as an unsigned value, wrapping modulo 2^32: bytes 01 02 FF
      // sum to 0x102. count grows per packet and feeds only the log.
      for (uint8_t i = 0; i < k; ++i) sum += data[i];
      data += k;
      remaining -= k;
      ++count;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", k,
               static_cast<int>(remaining), static_cast<int>(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n",
           static_cast<int>(length - remaining), static_cast<int>(length));
  // With validation the module is asked for its sum of the block; its status must be 0 and the
  // big-endian sum at reply bytes 3 to 6 must equal the host's.
  if (!err && m_validate) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[1] = {val_UPGRADE_SUM};
    send(request, 1);
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    if (receive(val_UPGRADE_STATUS, reply, &replyLength) != aErrNone) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
      return aErrPacket;
    }
    const uint8_t status = replyLength >= 3 ? reply[2] : 0xFF;
    // A reply too short to hold a sum gets the complement of the host's sum, which never equals
    // it, so the check fails.
    const uint32_t moduleSum = replyLength >= 7 ? aBytes_GetBE32(reply + 3) : ~sum;
    if (status != 0 || moduleSum != sum) {
      Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
               moduleSum);
      return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
             status, sum, moduleSum, static_cast<int>(count));
  }
  return err;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length,
                                               uint32_t& count, uint32_t& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  // The whole block is handed over in one call; the sum is then taken over the same bytes so the
  // validation step works as on the packet path.
  const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (err) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
    return err;
  }
  for (uint32_t i = 0; i < length; ++i) sum += data[i];
  // count is set, not added to: one UEI call per block.
  count = 1;
  return aErrNone;
}
