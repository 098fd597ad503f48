// The host side of a module's firmware-upgrade exchange (entity class
// cmdUPGRADE, index 0): prepare, loader blocks, loader start with
// reconnection, firmware chunks with checksum and write, reboot.
//
// Every operation returns an aErr code (0 for success) and logs under
// DEBUG_Network_FIRM. All waits are bounded: 1 s per reply, a handful of
// repeats per refused data packet, a few seconds for the reboot.
#pragma once

#include <stdint.h>

#include "api/Entity.h"

class UpdaterDisplayInterface;

enum UpgradeCommand : uint8_t {
  val_UPGRADE_INIT = 0,
  val_UPGRADE_DATA = 1,
  val_UPGRADE_LOAD = 2,
  val_UPGRADE_PREPARE = 3,
  val_UPGRADE_SUM = 4,
  val_UPGRADE_WRITE = 5,
  val_UPGRADE_REBOOT = 6,
  val_UPGRADE_STATUS = 7,
  val_UPGRADE_DATA_UEI = 10,
};

class UpdaterEntity : public Corvanta::Tessaline::EntityClass {
 public:
  // Times one data packet is sent again after acknowledgements with another
  // count before the chunk fails.
  static constexpr uint32_t kMaxDataRepeats = 5;
  // How long LoaderReboot waits for the link to drop.
  static constexpr uint32_t kRebootWaitMs = 3000;

  UpdaterEntity();
  ~UpdaterEntity() override;

  void init(Corvanta::Tessaline::Module* module, uint8_t index, bool validate, bool noWait);
  aErr LoaderInit();
  // block starts with the 4-byte big-endian load address.
  aErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize);
  aErr LoaderStart();
  aErr CheckUEIDataSupport();
  aErr CheckPooledPacketsSupport();
  aErr LoaderTransfer(const uint8_t* block, uint32_t length);
  aErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                        UpdaterDisplayInterface& display);
  aErr FirmwareWrite(uint32_t size);
  aErr LoaderReboot(UpdaterDisplayInterface& display);

  bool UEIData() const { return m_ueiData; }
  // Bytes of the current firmware block the module accepted and wrote
  // (FirmwareTransfer), for the report of where a failed update stopped.
  uint32_t AcceptedBytes() const { return m_accepted; }
  // Where the module sits (aLinkSpec_Place text). When set, a module that
  // comes back after the loader start under the default serial number is
  // taken only at this place.
  void SetPlace(const char* place);

 private:
  aErr _reconnect(uint32_t delayMs);
  aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& count);
  aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& count,
                                  uint32_t& sum);
  // Sends 0x5F, then the request bytes, after dropping the upgrade replies
  // already queued: a reply that was waiting before its request (a loader's
  // announcement on connect, a late answer to an earlier request) is never
  // taken for its answer. aErrCancel once a stop was requested (Ctrl-C).
  aErr send(const uint8_t* request, uint8_t length);
  // Awaits the reply whose payload begins with 0x5F and sub; 28-byte reply.
  aErr receive(uint8_t sub, uint8_t* reply, uint8_t* length);

  Corvanta::Tessaline::Module* m_module = nullptr;
  bool m_validate = true;
  bool m_noWait = false;
  bool m_ueiData = false;
  uint32_t m_accepted = 0;
  char m_place[48] = "";
};
