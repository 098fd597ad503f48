// The LPC family as the engine drives it: the serial ISP flow of
// recovery/lpc, with the firmware decoded for the chip's fingerprint and
// the progress shown on the display.
#include <memory>
#include <string>

#include "recovery/lpc/LpcRescue.h"
#include "updater/RecoveryFamily.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"

namespace {

// The rescue's lines and bar on the engine's display.
class DisplayProgress : public RecoveryProgress {
 public:
  explicit DisplayProgress(UpdaterDisplayInterface& display) : display_(display) {}
  void Info(const char* line) override { display_.message(UpdaterDisplayInterface::INFO, "%s", line); }
  void Error(const char* line) override { display_.message(UpdaterDisplayInterface::ERROR, "%s", line); }
  void ShowBar(bool show) override { display_.display_progress(show); }
  void AdvanceBar(double fraction) override { display_.update_progress(fraction, nullptr); }

 private:
  UpdaterDisplayInterface& display_;
};

class LpcFamily : public RecoveryFamily {
 public:
  explicit LpcFamily(Updater& updater) : updater_(updater) {}

  uint8_t Kind() const override { return 2; }
  const char* NextWhenUnchanged() const override { return kLpcNextUnchanged; }
  std::string AbsenceNote(const std::string& port) const override {
    // "USB" names the i.MX HID ROM, never a serial port.
    return port == "USB" ? std::string() : "no LPC ISP boot loader answered on " + port;
  }

  RecoveryProbe Probe(const RecoveryTarget& target, Fingerprint& fingerprint, std::string& stop) override {
    bool answered = false;
    const aErr err = LpcRescue_ReadFingerprint(target.port.c_str(), target.baud, fingerprint, answered, stop);
    if (!answered) return RecoveryProbe::Absent;
    return err == aErrNone ? RecoveryProbe::Found : RecoveryProbe::Failed;
  }

  aErr Recover(BirdFile& bird, const Fingerprint& fingerprint, const RecoveryTarget& target, uint32_t,
               std::string& stop) override {
    unsigned int words[4] = {fingerprint.word[0], fingerprint.word[1], fingerprint.word[2], fingerprint.word[3]};
    bird.DecodeFirmwareBlocks(words);
    DisplayProgress progress(updater_.Display());
    return LpcRescue_WriteFirmware(target.port.c_str(), target.baud,
                                   RecoveryFamily_Blocks(bird, BirdFile::BLOCK_FIRMWARE), bird.path.c_str(), progress,
                                   stop);
  }

 private:
  Updater& updater_;
};

}  // namespace

std::unique_ptr<RecoveryFamily> RecoveryFamily_Lpc(Updater& updater) {
  return std::unique_ptr<RecoveryFamily>(new LpcFamily(updater));
}
