// What a chip family's rescue writes and whom it tells: the image blocks
// (borrowed from the caller's loaded file, which outlives the call) and the
// sink for the lines and the progress bar the user sees.
#pragma once

#include <stdint.h>

#include <vector>

// One block: a load address and the bytes that go there. The bytes belong
// to the caller.
struct RecoveryBlock {
  uint32_t address = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};
typedef std::vector<RecoveryBlock> RecoveryBlocks;

// Where a rescue reports: whole lines for the user (already formatted), and
// a progress bar that is shown, advanced (0 to 1) and hidden.
class RecoveryProgress {
 public:
  virtual ~RecoveryProgress() = default;
  virtual void Info(const char* line) = 0;
  virtual void Error(const char* line) = 0;
  virtual void ShowBar(bool show) = 0;
  virtual void AdvanceBar(double fraction) = 0;
};
