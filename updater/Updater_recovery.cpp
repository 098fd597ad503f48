// Recovery through the chip's own boot loader: the chip families are
// probed in turn for the fingerprint (LPC serial ISP, then i.MX SDP), the
// update server says which module and build the chip belongs to, and the
// family that found the chip writes the firmware.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "recovery/RecoveryStop.h"
#include "updater/BirdFile.h"
#include "updater/RecoveryFamily.h"
#include "updater/server/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"

namespace {

// The first family whose boot loader answers decides: its chip is the one
// returned when the fingerprint was read, and nullptr when it failed.
// chipKind becomes that family's number. When a family fails after earlier
// ones found nothing, its stop line says so too.
RecoveryFamily* _probe_families(RecoveryFamilyList& families, const RecoveryTarget& target,
                                Fingerprint& fingerprint, std::string& stop, uint8_t& chipKind) {
  std::string absent;
  for (const std::unique_ptr<RecoveryFamily>& family : families) {
    const RecoveryProbe probe = family->Probe(target, fingerprint, stop);
    if (probe == RecoveryProbe::Absent) {
      const std::string note = family->AbsenceNote(target.port);
      if (!note.empty()) absent += note + ", and ";
      continue;
    }
    chipKind = family->Kind();
    if (probe == RecoveryProbe::Found) return family.get();
    const std::string prefix = kRecoveryStopPrefix;
    if (!absent.empty() && stop.compare(0, prefix.size(), prefix) == 0) stop.insert(stop.find(": ") + 2, absent);
    return nullptr;
  }
  return nullptr;
}

}  // namespace

RecoveryFamilyList RecoveryFamily_All(Updater& updater) {
  RecoveryFamilyList families;
  families.push_back(RecoveryFamily_Lpc(updater));
  families.push_back(RecoveryFamily_Imx(updater));
  return families;
}

RecoveryBlocks RecoveryFamily_Blocks(const BirdFile& bird, BirdFile::BLOCK_TYPE type) {
  RecoveryBlocks blocks;
  for (const BirdBlock& block : bird.FindBlocks(type)) {
    RecoveryBlock b;
    b.address = block.address;
    b.data = block.data;
    b.length = block.length;
    blocks.push_back(b);
  }
  return blocks;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool resetAfter) {
  m_recoveryStop.clear();
  RecoveryTarget target;
  target.port = port;
  target.serial = serial;
  target.birdFile = birdFile;
  target.baud = baud;
  target.resetAfter = resetAfter;
  RecoveryFamilyList families = RecoveryFamily_All(*this);
  return _probe_families(families, target, fingerprint, m_recoveryStop, m_chipKind) != nullptr;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& birdFile, bool) {
  const uint64_t start = aTime_GetMSTicks();
  m_recoveryStop.clear();
  Fingerprint fingerprint;
  // Synchronise at the rate the write phase will use: an LPC boot loader
  // keeps the speed of its first sync, so a fingerprint read at 115200
  // followed by writes at another -o rate would talk past it.
  RecoveryTarget target;
  target.port = port;
  target.serial = serial;
  target.birdFile = birdFile;
  target.baud = baud;
  RecoveryFamilyList families = RecoveryFamily_All(*this);
  RecoveryFamily* const family = _probe_families(families, target, fingerprint, m_recoveryStop, m_chipKind);
  if (!family) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Could not get Device Identifier");
    return false;
  }
  const char* const nextUnchanged = family->NextWhenUnchanged();
  if (birdFile.empty()) {
    unsigned int words[4] = {fingerprint.word[0], fingerprint.word[1], fingerprint.word[2], fingerprint.word[3]};
    unsigned int foundSerial = 0, foundBuild = 0;
    const bool answered = UpdateServerRequest::GetRecoveryInfo(words, &foundSerial, &foundBuild, m_url.c_str());
    if (!answered || foundSerial == 0) {
      m_display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve recovery information from Corvanta server");
      const std::string why = UpdateServerRequest::LastFailure();
      m_recoveryStop = Recovery_StopLine(
          "recovery information",
          "the update server " + m_url +
              (answered || why.empty() ? " knows no module for this fingerprint" : " could not be asked: " + why),
          nextUnchanged);
      return false;
    }
    serial = foundSerial;
    if (build == 0) build = foundBuild;
  } else {
    build = 0;
  }
  BirdFile bird;
  if (!birdFile.empty() && family->TakeProbedBird(bird)) {
    // The probe loaded the file given already (the i.MX RAM loader is in it).
    m_display.message(UpdaterDisplayInterface::INFO, "Recovering from Birdfile: %s", birdFile.c_str());
  } else {
    std::string why;
    if (!load_bird("Recovering", birdFile, serial, build, true, &bird, &why)) {
      Log::log(DEBUG_Updater, "%s\n", why.c_str());
      m_display.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file");
      m_recoveryStop = Recovery_StopLine("build fetch", why, nextUnchanged);
      return false;
    }
  }
  if (!bird.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty()) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Updater does not support offline recovery");
    m_recoveryStop = Recovery_StopLine("build check", "the BIRD file is a generic image, made for no one chip",
                                       nextUnchanged);
    return false;
  }
  const aErr err = family->Recover(bird, fingerprint, target, serial, m_recoveryStop);
  m_display.message(UpdaterDisplayInterface::INFO, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return err == aErrNone;
}
