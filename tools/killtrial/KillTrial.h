// Kill trials: run `updater -U` against a virtual module, kill it with
// SIGKILL at a chosen moment of the update, run the same command again (and
// once more 2 s later when that fails), then check that the module's flash
// holds the image and that no other module was written.
//
// Over TCP/IP the modules run in the peer namespace of a namespace pair and
// the updater in the other one (finding a module over TCP/IP multicasts);
// over USB the modules sit on the emulated bus of virtual_usb, which runs in
// the namespace too (an updater that misses its module on USB searches over
// TCP/IP). Under virtual_usb the killing and re-running is done by this
// program's inner mode (RunInner), so that the bus outlives the killed run.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace killtrial {

using Bytes = std::vector<uint8_t>;

enum class Transport { Tcp = 0, Usb = 1 };
const char* TransportName(Transport transport);

// One phase of an update: it begins when the occurrence-th line starting with
// `line` appears on the updater's output (line nullptr: when it starts).
struct Phase {
  const char* name;
  const char* line;
  int occurrence;
};
// connect, loader, loader start, firmware, reboot, in that order.
const std::vector<Phase>& UpdatePhases();
// Index of the phase named name, -1 when there is none.
int FindPhase(const std::string& name);

// How the modules are set up: options for the module being updated and for
// a bystander module (another serial number) that must never be written.
struct Variant {
  const char* name;
  const char* description;
  std::vector<std::string> moduleOptions;
  std::vector<std::string> bystanderOptions;
};
const std::vector<Variant>& Variants();
const Variant* FindVariant(const std::string& name);

// Where to kill: delayMs after the phase begins; phase -1: no kill.
struct KillPlan {
  int phase = -1;
  int delayMs = 0;
};

// What the killed run and the re-runs did.
struct RunRecord {
  bool killed = false;       // the first run was killed
  bool anchorSeen = false;   // the line of the phase to kill in appeared
  int firstStatus = -1;      // the first run's exit status when it ended by itself
  int killedIn = -1;         // the phase under way when it was killed (its line was the last seen)
  std::vector<double> phaseMs;  // ms after the start at which each phase began; -1: never
  double endMs = -1;         // ms after the start at which the first run ended
  std::vector<int> reruns;   // exit status of each re-run (-1: signal or timeout)
};
std::string FormatRecord(const RunRecord& record);
bool ParseRecord(const std::string& text, RunRecord* record);

// Runs command (argv) inside netns ("" for this one) per plan, then re-runs
// it; each run's output goes to dir/runN.txt. runTimeoutMs bounds each run.
RunRecord RunKilledAndResume(const std::vector<std::string>& command, const std::string& netns,
                             const KillPlan& plan, const std::string& dir, int runTimeoutMs);

// The programs, the namespace pair and the image of a series of trials.
struct Rig {
  std::string updater;
  std::string virtualModule;
  std::string virtualUsb;
  std::string killTrials;  // this program, for its inner mode under virtual_usb
  std::string netns;       // the updater's namespace; the modules' is netns + "-peer"
  std::string bird;        // the image
  Bytes firmware;          // its firmware blocks' data, back to back
  Bytes loader;            // its loader blocks' data
  int runTimeoutMs = 60000;
};

constexpr uint32_t kModuleSerial = 0x0C0FFEE0;
constexpr uint32_t kBystanderSerial = 0x0B0B0B0B;

// Writes dir/image.bird with birdtool (loader and firmware of the given
// sizes, deterministic bytes from seed) and fills rig->bird, firmware, loader.
bool MakeImage(const std::string& birdtool, const std::string& dir, size_t firmwareBytes,
               size_t loaderBytes, uint32_t seed, Rig* rig, std::string* error);

struct TrialResult {
  enum Kind { Resumed, Stranded, NoRun } kind = NoRun;
  bool wrong = false;    // the bystander module was written
  bool flashOk = false;  // the module's flash equals the image
  RunRecord record;
  std::string detail;    // why it is not Resumed, or what went wrong around it
};

// One trial in the folder dir (created; left in place for the caller).
TrialResult RunTrial(const Rig& rig, Transport transport, const Variant& variant,
                     const KillPlan& plan, const std::string& dir);

// Inner mode under virtual_usb: args are DIR PHASE DELAY_MS TIMEOUT_MS --
// COMMAND...; writes DIR/record.txt. Returns the process exit status.
int RunInner(const std::vector<std::string>& args);

// A namespace pair made with scripts/netns.sh (NAME and NAME-peer), removed
// again by the destructor.
class Namespaces {
 public:
  Namespaces() = default;
  ~Namespaces();
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;
  bool Up(const std::string& script, const std::string& name, std::string* error);
  const std::string& name() const { return name_; }

 private:
  std::string script_;
  std::string name_;
};

// Reads a whole file; empty when it cannot be read.
Bytes ReadFileBytes(const std::string& path);
// Removes a folder and what it holds.
void RemoveTree(const std::string& path);

}  // namespace killtrial
