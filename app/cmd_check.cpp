// -C -f FILE: checks a BIRD file without touching any module. Prints the
// build's identification, whether it is a generic image and its blocks, then
// "valid", or the reason the file cannot be used.
#include <stdio.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/CLI_Display.h"
#include "app/CommandStatus.h"
#include "app/JSON_Display.h"
#include "app/Commands.h"
#include "app/Parameters.h"
#include "updater/BirdFile.h"
#include "updater/BirdFileReason.h"

namespace {

// Only the first INFO block counts, and it must be at least INFO_RECORD_SIZE long. A file with no
// INFO block has no identification. The getters in _show_identification and _bird_object are
// called only after this returns true.
bool _has_identification(const BirdFile& bird) {
  for (const BirdBlock& b : bird.blocks) {
    if (b.type == BirdFile::BLOCK_INFO) return b.length >= BirdFile::INFO_RECORD_SIZE;
  }
  return false;
}

void _show_identification(BirdFile& bird, CLI_Display& display) {
  if (!_has_identification(bird)) {
    display.message(UpdaterDisplayInterface::INFO, "  Identification: none");
    return;
  }
  display.message(UpdaterDisplayInterface::INFO, "  Build:         %u", bird.GetBuild());
  display.message(UpdaterDisplayInterface::INFO, "  Version:       %s", bird.GetVersion().c_str());
  display.message(UpdaterDisplayInterface::INFO, "  Serial number: %08X", bird.GetSerialNumber());
  display.message(UpdaterDisplayInterface::INFO, "  Model:         %s", bird.GetModel().c_str());
}

void _show_generic(BirdFile& bird, CLI_Display& display) {
  // A file with a serial block counts as a generic image; its two offsets are printed as 8-digit
  // hex.
  if (!bird.hasSerialBlock) {
    display.message(UpdaterDisplayInterface::INFO, "  Generic image: no");
    return;
  }
  display.message(UpdaterDisplayInterface::INFO,
                  "  Generic image: yes (serial number at 0x%08X, descriptor at 0x%08X)",
                  bird.serialNumberOffset, bird.descriptorOffset);
  // A scratch load of the same file shows whether the serial number would
  // land anywhere; the object checked here stays unchanged.
  BirdFile scratch;
  scratch.path = bird.path;
  // ReplaceSerialNumber(0) returning false triggers the warning. If the scratch load itself fails,
  // no warning is printed.
  if (scratch.Load() && !scratch.ReplaceSerialNumber(0)) {
    display.message(UpdaterDisplayInterface::INFO,
                    "  Warning: the serial-number offsets lie in no firmware image; "
                    "an update with this file would fail");
  }
}

void _show_blocks(const BirdFile& bird, CLI_Display& display) {
  // blockCount is the count the file declares, while the loop prints the blocks actually found;
  // ScanMatched below reports whether the two agree.
  display.message(UpdaterDisplayInterface::INFO, "  Blocks:        %u", bird.blockCount);
  for (const BirdBlock& b : bird.blocks) {
    const std::string name = BirdFile::BlockTypeName(b.type);
    // Only loader and firmware blocks print an address; other block types show just their flags
    // and length.
    if (b.type == BirdFile::BLOCK_LOADER || b.type == BirdFile::BLOCK_FIRMWARE) {
      display.message(UpdaterDisplayInterface::INFO, "    %-20s flags %u  length %-10u address 0x%08X", name.c_str(),
                      b.flags, b.length, b.address);
    } else {
      display.message(UpdaterDisplayInterface::INFO, "    %-20s flags %u  length %u", name.c_str(), b.flags,
                      b.length);
    }
  }
  if (!bird.ScanMatched()) {
    display.message(UpdaterDisplayInterface::INFO,
                    "  Warning: the blocks do not match the declared block count or data size "
                    "(run with -X 8 for details)");
  }
}

std::string _joined(const std::vector<std::string>& lines) {
  std::string text;
  // A newline goes between lines, with none leading or trailing: {"a", "b"} gives "a\nb", and an
  // empty list gives "".
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

std::string _hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

// The "bird" object of --json: what the check found. Without a loaded file
// (bird null) only the path, the verdict and the reason are known.
Json _bird_object(const std::string& path, BirdFile* bird, const std::string& reason) {
  // Fields that are unknown are set to null rather than left out, so every "bird" object has the
  // same keys. "valid" is true exactly when reason is empty.
  Json object = {{"type", "bird"}, {"path", path}};
  const bool identified = bird != nullptr && _has_identification(*bird);
  object["build"] = identified ? Json(bird->GetBuild()) : Json(nullptr);
  object["version"] = identified ? Json(bird->GetVersion()) : Json(nullptr);
  object["serial"] = identified ? Json(_hex(bird->GetSerialNumber())) : Json(nullptr);
  object["model"] = identified ? Json(bird->GetModel()) : Json(nullptr);
  object["generic"] = bird != nullptr ? Json(bird->hasSerialBlock) : Json(nullptr);
  Json blocks = Json::array();
  if (bird != nullptr) {
    for (const BirdBlock& b : bird->blocks) {
      blocks.push_back(Json{{"type", BirdFile::BlockTypeName(b.type)},
                            {"flags", b.flags},
                            {"length", b.length},
                            {"address", b.address}});
    }
  }
  object["blocks"] = blocks;
  object["valid"] = reason.empty();
  object["reason"] = reason.empty() ? Json(nullptr) : Json(reason);
  return object;
}

}  // namespace

// The steps run in a fixed order: require -f, open and scan the file, print its details, then
// decide. A file that fails to open prints each problem line and emits a bird object without
// details.
int Command_Check(Parameters& params, CLI_Display& display) {
  if (params.birdFile.empty()) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "Check needs a BIRD file: name it with -f <bird file>.");
    return COMMAND_FAILED;
  }
  const char* path = params.birdFile.c_str();
  BirdFile bird;
  const std::vector<std::string> problem = BirdFile_Open(bird, params.birdFile);
  if (!problem.empty()) {
    for (const std::string& line : problem) display.message(UpdaterDisplayInterface::ERROR, "%s", line.c_str());
    if (JSON_Display* json = display.json()) json->Emit(_bird_object(params.birdFile, nullptr, _joined(problem)));
    return COMMAND_FAILED;
  }

  display.message(UpdaterDisplayInterface::INFO, "BIRD file %s", path);
  _show_identification(bird, display);
  _show_generic(bird, display);
  _show_blocks(bird, display);

  // A file with no firmware blocks still has its details printed before the error. Its JSON object
  // carries the blocks found and valid set to false.
  if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
    display.message(UpdaterDisplayInterface::ERROR, "%s cannot be used: it holds no firmware blocks.", path);
    if (JSON_Display* json = display.json()) {
      json->Emit(_bird_object(params.birdFile, &bird, std::string(path) + " cannot be used: it holds no firmware blocks."));
    }
    return COMMAND_FAILED;
  }
  display.message(UpdaterDisplayInterface::INFO, "valid");
  if (JSON_Display* json = display.json()) json->Emit(_bird_object(params.birdFile, &bird, ""));
  return COMMAND_OK;
}
