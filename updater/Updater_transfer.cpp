// The block loops of a firmware update: the loader blocks of a BIRD file,
// then its firmware blocks, through the module's upgrade entity.
#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "updater/BirdFile.h"
#include "updater/UpdatePhase.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterEntity.h"
#include "updater/Updater_internal.h"

using Corvanta::Tessaline::Module;

namespace {
// Tries per firmware block in all. A prepare error or aErrCancel ends the tries early.
constexpr int kFirmwareAttempts = 5;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird,
                      UpdatePhase* phase, const char* place) {
  // With no phase given, the steps write to this local one, so no phase update below needs a null
  // check.
  UpdatePhase unused;
  if (!phase) phase = &unused;
  phase->kind = UpdatePhase::LOADER_TRANSFER;
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  entity.SetPlace(place);
  aErr err = entity.LoaderInit();
  if (err) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  display.display_progress(true);
  int counted = 0;
  uint32_t total = 0;
  int number = 0;
  aErr failed = aErrNone;
  for (const BirdBlock& block : blocks) {
    ++number;
    display.message(UpdaterDisplayInterface::INFO, "Transferring loader block %d of %d, %d bytes",
                    number, static_cast<int>(blocks.size()), static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    // A prepare timeout still goes on to the transfer. Any other prepare error leaves the loop
    // with err set, so the loader is not started.
    if (err && err != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    // A failed block is kept in failed while the loop goes on. A later block's success resets err,
    // which is why failed is checked after the loop.
    if (err) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      failed = err;
      continue;
    }
    ++counted;
    total += block.length;
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", counted,
                  static_cast<int>(total));
  display.display_progress(false);
  // A loader missing one of its blocks must not be started, even when a
  // later block went in.
  if (!err && failed) err = failed;
  if (!err) {
    display.message(UpdaterDisplayInterface::INFO, "Starting Load on Device");
    phase->kind = UpdatePhase::LOADER_START;
    err = entity.LoaderStart();
    // A timeout on start is taken as success. The caller then checks whether the module is still
    // connected and finds it again if not.
    if (err == aErrTimeout) {
      Log::log(DEBUG_Updater,
               "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
      err = aErrNone;
    } else if (err) {
      display.message(UpdaterDisplayInterface::ERROR, "Error starting loader [%d, %s]", err,
                      aError_GetErrorText(err));
    }
  }
  return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird,
                        bool noWait, bool useUEIBytes, uint64_t* blocksDoneMs, UpdatePhase* phase) {
  UpdatePhase unused;
  if (!phase) phase = &unused;
  UpdaterEntity entity;
  entity.init(&module, 0, true, noWait);
  // Pooled packets are checked for only when UEI data support answers aErrNone. The result of that
  // second check is not looked at here.
  if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  aErr err = aErrNone;
  int counted = 0;
  uint32_t total = 0;
  unsigned number = 0;
  phase->kind = UpdatePhase::FIRMWARE;
  // The phase holds the block count, the current block (counted from 1) and the bytes accepted.
  // This tells the caller how far the transfer got when it fails.
  phase->blocks = static_cast<unsigned>(blocks.size());
  for (const BirdBlock& block : blocks) {
    ++number;
    phase->block = number;
    phase->byte = 0;
    // Each try sends the whole block again. For example, failures on tries 0 to 3 and success on
    // try 4 still count the block. A fifth failure leaves err set and ends the loop over all
    // blocks.
    for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
      display.message(UpdaterDisplayInterface::INFO, "Transferring firmware block %u of %u, %d bytes",
                      number, static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 0) display.message(UpdaterDisplayInterface::INFO, "  Retry %d", attempt);
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
      if (err) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                 aError_GetErrorText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
      // Only raises the count, so a retry that gets less far than an earlier try does not lower
      // it.
      if (entity.AcceptedBytes() > phase->byte) phase->byte = entity.AcceptedBytes();
      if (!err) break;
      if (err == aErrCancel) break;  // stopped by the user: no retry
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
    }
    if (err) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    ++counted;
    total += block.length;
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", counted,
                  static_cast<int>(total));
  // Stamped after the block loop whether it succeeded or not, and before the reboot, so the
  // caller's throughput leaves out the reboot.
  if (blocksDoneMs) *blocksDoneMs = aTime_GetMSTicks();
  if (err) return err;
  // Reached only when every block went in. The reboot's result is the function's result.
  phase->kind = UpdatePhase::REBOOT;
  return entity.LoaderReboot(display);
}
