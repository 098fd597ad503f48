// Sending the i.MX RAM loader through the boot ROM's Serial Download
// Protocol and starting it.
#include "recovery/imx/ImxRescue.h"

#include <stdio.h>

#include <memory>
#include <vector>

#include "platform/unix/Log.h"
#include "recovery/imx/HID_SDPLoader.h"
#include "recovery/imx/SDPLoader.h"
#include "recovery/imx/Serial_SDPLoader.h"

namespace {

// Reads four bytes as a big-endian word: the bytes 20 00 04 00 give 0x20000400.
uint32_t _be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Why a carrier could not be opened.
std::string _carrier_failure(const std::string& port) {
  // ImxRescue_RomMayBeAbsent rebuilds this text for the same port and compares whole strings, so
  // the wording must stay stable.
  if (port == "USB") {
    char text[128];
    snprintf(text, sizeof text, "no i.MX boot ROM (USB HID %04X:%04X) could be opened", kImxHidVendor, kImxHidProduct);
    return text;
  }
  return port + " could not be opened as a serial port";
}

}  // namespace

const char* const kImxNextRom =
    "The chip stays in its boot ROM (serial download mode); run the same command again to restart the rescue.";
const char* const kImxNextLoaderRunning =
    "The chip runs the RAM loader until it is powered off; power-cycle it into serial download mode and run the "
    "same command again.";

uint32_t ImxRescue_LoaderStart(const RecoveryBlocks& startBlocks) {
  // Only the first start block is looked at; if it is empty or shorter than 4 bytes, later blocks
  // are not tried.
  if (!startBlocks.empty() && startBlocks[0].length >= 4 && startBlocks[0].data) return _be32(startBlocks[0].data);
  return kImxDefaultLoaderStart;
}

aErr ImxRescue_SendLoader(const RecoveryBlocks& loaderBlocks, uint32_t start, const std::string& port,
                          std::string* why) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  std::unique_ptr<SDPLoader_Interface> carrier;
  // Any port name other than "USB" is taken as a serial device path.
  if (port == "USB")
    carrier.reset(new HID_SDPLoader(kImxHidVendor, kImxHidProduct));
  else
    carrier.reset(new Serial_SDPLoader(port.c_str()));
  SDPLoader loader;
  loader.setLoader(std::move(carrier));
  // The loader is fresh and the carrier non-null, so the carrier is kept; an open failure comes
  // back as 6 and maps to aErrNotReady.
  const SdpResult opened = loader.init();
  if (opened != kSdpOk) {
    if (why) *why = _carrier_failure(port);
    return SdpResult_Err(opened);
  }
  int number = 0;
  for (const RecoveryBlock& block : loaderBlocks) {
    // A loader block begins with its 4-byte load address; one without it
    // cannot be placed.
    if (block.length < 4 || !block.data) {
      if (why) *why = "loader block " + std::to_string(number) + " has no load address";
      return aErrConnection;
    }
    const uint32_t address = _be32(block.data);
    // The image is the block without its 4 address bytes; a block of exactly 4 bytes gives an
    // empty image.
    std::vector<uint8_t> image(block.data + 4, block.data + block.length);
    const size_t size = image.size();
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, size, static_cast<int>(address));
    // The image is moved into writeLoader, which is why its size was saved before the call.
    const SdpResult result = loader.writeLoader(std::move(image), address);
    // The first refused block ends the rescue before the jump, so the boot ROM is still waiting.
    if (result != kSdpOk) {
      if (why) {
        char text[200];
        snprintf(text, sizeof text, "%s (loader block %d of %zu, %zu bytes at 0x%08X, result %d)",
                 SdpResult_TransferText(result), number + 1, loaderBlocks.size(), size, address,
                 static_cast<int>(result));
        *why = text;
      }
      return SdpResult_Err(result);
    }
    ++number;
  }
  // The jump is sent only after every block was written, and nothing is read back from it.
  loader.startLoader(start);
  return aErrNone;
}

bool ImxRescue_RomMayBeAbsent(const std::string& why, const std::string& port) {
  const std::string silent = SdpResult_TransferText(kSdpRomSilent);
  // The match is on the start of `why`, because the stop line built for a silent ROM adds block
  // details after the transfer text.
  return why.compare(0, silent.size(), silent) == 0 || why == _carrier_failure(port);
}
