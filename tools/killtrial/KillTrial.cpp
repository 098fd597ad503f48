/*
 * Runs kill trials of a firmware updater: it builds an image, starts the module to be updated and
 * a bystander module, runs the update command, kills it with SIGKILL a set delay after a chosen
 * phase's output line, then re-runs it to see whether the update resumes. Phases are recognized by
 * line prefixes from UpdatePhases, and each Variant adds options for the modules. On TCP the
 * modules are children in a peer network namespace and the runs happen in this process. On USB,
 * virtual_usb hosts both modules and runs rig.killTrials with --inner; RunInner writes record.txt
 * with FormatRecord, and RunTrial reads it back with ParseRecord. RunTrial then checks the dumped
 * flash against the image and the bystander's folder for writes.
 */
#include "tools/killtrial/KillTrial.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/pattern_bytes.h"
#include "tools/killtrial/Child.h"

namespace killtrial {

namespace {

// This limit applies to each line of a module's start-up output, because every NextLine call gets
// a fresh deadline.
constexpr int kModuleStartMs = 5000;
constexpr int kModuleStopMs = 3000;
// kKilledReapMs bounds the reap after SIGKILL; kSecondRerunPauseMs is the pause before a third
// run, which happens only when the second run failed.
constexpr int kKilledReapMs = 5000;
constexpr int kSecondRerunPauseMs = 2000;

// These serial numbers go as text to the image, the updater's -d and the modules' command lines,
// so they must stay equal in all three places.
const char* const kModuleSerialText = "0C0FFEE0";
const char* const kBystanderSerialText = "0B0B0B0B";
// What umockdev says when a killed client leaves an emulated device broken.
const char* const kBrokenBus = "Destroying IoctlClient with open stream";

// This must not be given a null prefix, which is why phase 0, whose line is null, is never matched
// against.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// A file that cannot be opened is skipped without any report.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// A missing or unreadable folder counts as empty.
bool FolderIsEmpty(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return true;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

// The last lines of a program's output, for a one-line diagnosis.
std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  while (at > 0 && text[at - 1] == '\n') --at;
  size_t begin = at;
  for (size_t n = 0; n < lines && begin > 0; ++n) {
    begin = text.rfind('\n', begin - 1);
    if (begin == std::string::npos) {
      begin = 0;
      break;
    }
  }
  std::string out = text.substr(begin, at - begin);
  for (char& c : out)
    if (c == '\n') c = '|';
  return out;
}

// Runs the command to its end; its output goes to path.
int RunToEnd(const std::vector<std::string>& command, const std::string& netns, const std::string& path,
             int timeoutMs) {
  Child child;
  std::string error;
  // When the program cannot start, the error text takes the place of its output and the status is
  // -1, the same as a run killed at timeoutMs.
  if (!child.Start(command, netns, {}, &error)) {
    WriteText(path, error + "\n");
    return -1;
  }
  const int status = child.Wait(NowMs() + uint64_t(timeoutMs));
  WriteText(path, child.output());
  return status;
}

// A virtual module in the peer namespace, up once it has said where it listens.
bool StartTcpModule(Child* child, const Rig& rig, const char* serial, const std::string& dumpDir,
                    const std::vector<std::string>& options, std::string* error) {
  std::vector<std::string> argv = {rig.virtualModule, "--discovery", "--bind", "0.0.0.0", "--serial",
                                   serial,            "--model",     "19",     "--dump-dir", dumpDir};
  argv.insert(argv.end(), options.begin(), options.end());
  // The module runs in the peer namespace; the updater runs in rig.netns and reaches the module
  // across the two.
  if (!child->Start(argv, rig.netns + "-peer", {}, error)) return false;
  std::string line;
  uint64_t at = 0;
  bool timedOut = false;
  while (child->NextLine(NowMs() + kModuleStartMs, &line, &at, &timedOut)) {
    // A module is ready once it prints a line beginning "tcp ". End-of-output or a silent
    // kModuleStartMs fails the start and quotes its last three lines.
    if (StartsWith(line, "tcp ")) return true;
  }
  *error = std::string("virtual_module ") + serial + " did not start: " + Tail(child->output(), 3);
  return false;
}

}  // namespace

const char* TransportName(Transport transport) { return transport == Transport::Tcp ? "tcp" : "usb"; }

const std::vector<Phase>& UpdatePhases() {
  // Index 0 has no line: its time is the start of the run. occurrence picks which matching line
  // marks the phase, so "reboot" is the second line beginning "Transferred ".
  static const std::vector<Phase> phases = {
      {"connect", nullptr, 0},
      {"loader", "Transferring loader to device", 1},
      {"loader-start", "Starting Load on Device", 1},
      {"firmware", "Transferring firmware block", 1},
      // The second count line closes the firmware blocks; the reboot follows.
      {"reboot", "Transferred ", 2},
  };
  return phases;
}

int FindPhase(const std::string& name) {
  const std::vector<Phase>& phases = UpdatePhases();
  for (size_t i = 0; i < phases.size(); ++i)
    if (name == phases[i].name) return int(i);
  // -1 names no phase, which RunKilledAndResume treats as a run that is not killed.
  return -1;
}

const std::vector<Variant>& Variants() {
  static const std::vector<Variant> variants = {
      {"own", "loader under the module's own serial", {}, {}},
      {"own-announce", "own serial, the started loader announces itself", {"--announce-loader"},
       {"--announce-loader"}},
      {"dead", "loader under DEADDEAD", {"--loader-serial", "DEADDEAD"}, {"--loader-serial", "DEADDEAD"}},
      {"dead-announce", "DEADDEAD, the started loader announces itself",
       {"--loader-serial", "DEADDEAD", "--announce-loader"},
       {"--loader-serial", "DEADDEAD", "--announce-loader"}},
      {"dead-peer", "DEADDEAD, and another module already waits in its loader under DEADDEAD",
       {"--loader-serial", "DEADDEAD"},
       {"--loader-serial", "DEADDEAD", "--start-in-loader"}},
  };
  return variants;
}

const Variant* FindVariant(const std::string& name) {
  // The returned pointer stays valid for the whole program, because the list is a function-local
  // static.
  for (const Variant& v : Variants())
    if (name == v.name) return &v;
  return nullptr;
}

std::string FormatRecord(const RunRecord& r) {
  std::ostringstream out;
  // Each key is on its own line in the form ParseRecord reads. Phases that were never seen print
  // as -1.
  out << "killed " << r.killed << "\nanchor " << r.anchorSeen << "\nfirst " << r.firstStatus << "\nin "
      << r.killedIn << "\nend " << r.endMs << "\nphases";
  for (double ms : r.phaseMs) out << ' ' << ms;
  out << "\nreruns";
  for (int status : r.reruns) out << ' ' << status;
  out << "\n";
  return out.str();
}

// Unknown lines are skipped, and each known key counts one field, so a repeated key counts twice.
// A record is accepted only with seven fields and one time for each phase in UpdatePhases.
bool ParseRecord(const std::string& text, RunRecord* r) {
  std::istringstream in(text);
  std::string line;
  int fields = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "killed") {
      words >> r->killed;
    } else if (key == "anchor") {
      words >> r->anchorSeen;
    } else if (key == "first") {
      words >> r->firstStatus;
    } else if (key == "in") {
      words >> r->killedIn;
    } else if (key == "end") {
      words >> r->endMs;
    } else if (key == "phases") {
      r->phaseMs.clear();
      for (double ms; words >> ms;) r->phaseMs.push_back(ms);
    } else if (key == "reruns") {
      r->reruns.clear();
      for (int status; words >> status;) r->reruns.push_back(status);
    } else {
      continue;
    }
    ++fields;
  }
  return fields == 7 && r->phaseMs.size() == UpdatePhases().size();
}

// The first run sits in its own scope, so its Child is destroyed, and anything left running is
// killed and reaped, before any re-run starts.
RunRecord RunKilledAndResume(const std::vector<std::string>& command, const std::string& netns,
                             const KillPlan& plan, const std::string& dir, int runTimeoutMs) {
  const std::vector<Phase>& phases = UpdatePhases();
  RunRecord r;
  r.phaseMs.assign(phases.size(), -1);
  std::vector<int> seen(phases.size(), 0);
  {
    Child child;
    std::string error;
    if (!child.Start(command, netns, {}, &error)) {
      WriteText(dir + "/run1.txt", error + "\n");
    } else {
      const uint64_t start = child.startedMs();
      const uint64_t giveUp = start + uint64_t(runTimeoutMs);
      r.phaseMs[0] = 0;
      uint64_t killAt = 0;  // 0: not known yet
      // A plan anchored on phase 0 knows its kill time at once; any other phase leaves killAt at 0
      // until its line appears.
      if (plan.phase == 0) killAt = start + uint64_t(plan.delayMs);
      r.anchorSeen = plan.phase == 0;
      int current = 0;
      for (;;) {
        const uint64_t now = NowMs();
        // Without a known kill time, a planned kill fires at giveUp, with anchorSeen still false.
        // For phase 3 with a 200 ms delay and the first firmware line at 4000 ms, the kill comes
        // at 4200 ms.
        if (plan.phase >= 0 && (killAt ? now >= killAt : now >= giveUp)) {
          child.Signal(SIGKILL);
          r.killed = true;
          r.killedIn = current;
          r.endMs = double(NowMs() - start);
          child.Wait(NowMs() + kKilledReapMs);
          break;
        }
        std::string line;
        uint64_t at = 0;
        bool timedOut = false;
        // NextLine wakes at the kill time even when the updater is silent.
        const uint64_t until = killAt ? killAt : giveUp;
        if (child.NextLine(until, &line, &at, &timedOut)) {
          for (size_t i = 1; i < phases.size(); ++i) {
            if (!StartsWith(line, phases[i].line)) continue;
            // Every matching line is counted, but only the occurrence-th one sets the time and
            // moves current, which becomes killedIn.
            if (++seen[i] != phases[i].occurrence) continue;
            r.phaseMs[i] = double(at - start);
            current = int(i);
            if (int(i) == plan.phase) {
              r.anchorSeen = true;
              killAt = at + uint64_t(plan.delayMs);
            }
          }
          continue;
        }
        if (timedOut) {
          // Without a plan the timeout means giveUp has passed, and Wait with the current time
          // kills the run at once. With a plan, the loop returns to the kill check above.
          if (plan.phase < 0) {  // a run that is not to be killed ran too long
            r.firstStatus = child.Wait(NowMs());
            r.endMs = double(NowMs() - start);
            break;
          }
          continue;
        }
        // The output ended: the run ends before its kill.
        r.firstStatus = child.Wait(giveUp);
        r.endMs = double(NowMs() - start);
        break;
      }
      WriteText(dir + "/run1.txt", child.output());
    }
  }
  if (plan.phase < 0) {  // a plain run: nothing to resume
    // The plain run's status doubles as its only re-run, so RunTrial's check of the last status
    // also works here.
    r.reruns.push_back(r.firstStatus);
    return r;
  }
  r.reruns.push_back(RunToEnd(command, netns, dir + "/run2.txt", runTimeoutMs));
  // A failed second run gets one more try after the pause, so a killed trial has one or two
  // re-runs.
  if (r.reruns.back() != 0) {
    usleep(kSecondRerunPauseMs * 1000);
    r.reruns.push_back(RunToEnd(command, netns, dir + "/run3.txt", runTimeoutMs));
  }
  return r;
}

bool MakeImage(const std::string& birdtool, const std::string& dir, size_t firmwareBytes,
               size_t loaderBytes, uint32_t seed, Rig* rig, std::string* error) {
  rig->firmware = testsupport::PatternBytes(firmwareBytes, seed);
  // The loader's seed is derived from the firmware's, so the two parts differ; seed 3 gives 22.
  rig->loader = testsupport::PatternBytes(loaderBytes, seed * 7 + 1);
  const std::string firmwarePath = dir + "/image.firmware";
  const std::string loaderPath = dir + "/image.loader";
  rig->bird = dir + "/image.bird";
  if (!WriteBytes(firmwarePath, rig->firmware) || !WriteBytes(loaderPath, rig->loader)) {
    *error = "cannot write the image's parts in " + dir;
    return false;
  }
  Child child;
  // Serial, version and build here match the updater's -d and the modules' --version-after and
  // --build-after options in RunTrial.
  if (!child.Start({birdtool, "-o", rig->bird, "--build", "2000", "--version", "2.12.3", "--serial",
                    kModuleSerialText, "--model", "TessLoad1", "--loader", "0x10000000:" + loaderPath,
                    "--firmware", "0x0:" + firmwarePath},
                   "", {}, error))
    return false;
  if (child.Wait(NowMs() + 30000) != 0) {
    *error = "birdtool failed: " + Tail(child.output(), 3);
    return false;
  }
  return true;
}

TrialResult RunTrial(const Rig& rig, Transport transport, const Variant& variant, const KillPlan& plan,
                     const std::string& dir) {
  TrialResult t;
  // The module dumps its flash into dump, the bystander into bystander, and the updater keeps its
  // state in store.
  const std::string dump = dir + "/dump";
  const std::string bystander = dir + "/bystander";
  // mkdir errors, such as a folder that already exists, are ignored.
  mkdir(dir.c_str(), 0755);
  mkdir(dump.c_str(), 0755);
  mkdir(bystander.c_str(), 0755);
  const std::vector<std::string> update = {rig.updater, "-i", dir + "/store", "-U", "-d",
                                           kModuleSerialText, "-f", rig.bird};
  // The module reports the image's version once it runs it.
  std::vector<std::string> moduleOptions = {"--version-after", "2.12.3", "--build-after", "2000"};
  moduleOptions.insert(moduleOptions.end(), variant.moduleOptions.begin(), variant.moduleOptions.end());
  if (transport == Transport::Tcp) {
    // Both modules are children of this process and are destroyed with this scope, which kills any
    // that are still running.
    Child module;
    Child other;
    std::string error;
    if (!StartTcpModule(&module, rig, kModuleSerialText, dump, moduleOptions, &error) ||
        !StartTcpModule(&other, rig, kBystanderSerialText, bystander, variant.bystanderOptions, &error)) {
      t.detail = error;
      return t;
    }
    t.record = RunKilledAndResume(update, rig.netns, plan, dir, rig.runTimeoutMs);
    for (Child* c : {&module, &other}) {
      c->Signal(SIGTERM);
      int signalled = 0;
      // A module still running after kModuleStopMs is killed; its -1 is noted in detail but does
      // not change the result.
      const int status = c->Wait(NowMs() + kModuleStopMs, &signalled);
      if (status != 0) t.detail += "virtual_module ended with status " + std::to_string(status) + "; ";
    }
    WriteText(dir + "/module.txt", module.output());
    WriteText(dir + "/bystander.txt", other.output());
  } else {
    // One virtual_usb process hosts both modules. After "--" it runs rig.killTrials --inner with
    // the plan, and the second "--" separates the inner arguments from the update command.
    std::vector<std::string> argv = {rig.virtualUsb, "--module", std::string(kModuleSerialText) + ":13",
                                     "--dump-dir", dump};
    argv.insert(argv.end(), moduleOptions.begin(), moduleOptions.end());
    argv.insert(argv.end(), {"--module", std::string(kBystanderSerialText) + ":13", "--dump-dir", bystander});
    argv.insert(argv.end(), variant.bystanderOptions.begin(), variant.bystanderOptions.end());
    argv.insert(argv.end(), {"--", rig.killTrials, "--inner", dir, std::to_string(plan.phase),
                             std::to_string(plan.delayMs), std::to_string(rig.runTimeoutMs), "--"});
    argv.insert(argv.end(), update.begin(), update.end());
    // umockdev's preload library comes before the sanitizer runtimes.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    // Settings already in the environment are kept after this one; Child::Start drops the
    // inherited ASAN_OPTIONS entry in favour of this text.
    if (const char* existing = getenv("ASAN_OPTIONS"); existing && *existing) asan += std::string(":") + existing;
    Child bus;
    std::string error;
    if (!bus.Start(argv, rig.netns, {asan}, &error)) {
      t.detail = error;
      return t;
    }
    int signalled = 0;
    // The time limit covers three runs of up to runTimeoutMs each, plus the pause between them and
    // the modules' start.
    const int status = bus.Wait(NowMs() + 4 * uint64_t(rig.runTimeoutMs) + 30000, &signalled);
    WriteText(dir + "/virtual_usb.txt", bus.output());
    // Without a clean exit and a complete record, the trial returns with kind as constructed and
    // only the bus's last lines in detail.
    if (status != 0 || !ParseRecord(ReadText(dir + "/record.txt"), &t.record)) {
      t.detail = "virtual_usb ended with " +
                 (signalled ? "signal " + std::to_string(signalled) : "status " + std::to_string(status)) +
                 ": " + Tail(bus.output(), 2);
      return t;
    }
  }
  // A missing dump reads as no bytes and so differs from any image that is not empty.
  t.flashOk = ReadFileBytes(dump + "/firmware.bin") == rig.firmware;
  // Any file in the bystander's dump folder counts as a write to it.
  t.wrong = !FolderIsEmpty(bystander);
  // The last re-run decides the result; -1 stands for no re-run at all.
  const int last = t.record.reruns.empty() ? -1 : t.record.reruns.back();
  if (last == 0 && t.flashOk) {
    t.kind = TrialResult::Resumed;
  } else {
    t.kind = TrialResult::Stranded;
    if (last == 0)
      t.detail += "the re-run exited 0 but the flash differs from the image";
    else
      t.detail += "re-runs exited " + std::to_string(t.record.reruns.front()) +
                  (t.record.reruns.size() > 1 ? ", " + std::to_string(t.record.reruns.back()) : "") +
                  (t.flashOk ? " (the flash holds the image)" : "");
  }
  if (t.wrong) t.detail += (t.detail.empty() ? "" : "; ") + std::string("the bystander module was written");
  // A bus that broke when the killed run's client went away cannot tell a
  // stranded module from a dead emulation: such a trial did not run.
  const std::string busLog = ReadText(dir + "/virtual_usb.txt");
  const size_t broken = busLog.find(kBrokenBus);
  // Only a stranded result is set aside. A trial that resumed stands even when the bus logged the
  // break.
  if (t.kind == TrialResult::Stranded && broken != std::string::npos) {
    t.kind = TrialResult::NoRun;
    t.detail = "virtual_usb broke when the killed run's client went away (" + std::string(kBrokenBus) +
               "); " + t.detail;
  }
  return t;
}

// The arguments are DIR PHASE DELAY_MS TIMEOUT_MS -- COMMAND, for example {dir, "3", "200",
// "60000", "--", updater, ...}. It returns 0 even when the runs fail, because the results travel
// in record.txt.
int RunInner(const std::vector<std::string>& args) {
  // Under virtual_usb: end with the bus, never run on without it.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If virtual_usb ended before prctl took effect, no parent-death signal will come, so the inner
  // run stops here.
  if (getppid() != parent) return 1;
  if (args.size() < 6 || args[4] != "--") {
    fprintf(stderr, "kill_trials --inner DIR PHASE DELAY_MS TIMEOUT_MS -- COMMAND...\n");
    return 2;
  }
  KillPlan plan;
  plan.phase = atoi(args[1].c_str());
  plan.delayMs = atoi(args[2].c_str());
  const int timeoutMs = atoi(args[3].c_str());
  const std::vector<std::string> command(args.begin() + 5, args.end());
  // No namespace is entered here, because virtual_usb was already started in rig.netns.
  const RunRecord r = RunKilledAndResume(command, "", plan, args[0], timeoutMs);
  WriteText(args[0] + "/record.txt", FormatRecord(r));
  return 0;
}

Namespaces::~Namespaces() {
  // name_ is set only by a successful Up, so a failed or missing Up runs no "down". The script's
  // result is ignored.
  if (name_.empty()) return;
  Child down;
  std::string error;
  if (down.Start({"sh", script_, "down", name_}, "", {}, &error)) down.Wait(NowMs() + 10000);
}

bool Namespaces::Up(const std::string& script, const std::string& name, std::string* error) {
  Child up;
  if (!up.Start({"sh", script, "up", "--peer", name}, "", {}, error)) return false;
  if (up.Wait(NowMs() + 10000) != 0) {
    *error = "cannot make the namespaces: " + Tail(up.output(), 2);
    return false;
  }
  // Script and name are kept only after "up" exits with 0, so the destructor removes only
  // namespaces that were made.
  script_ = script;
  name_ = name;
  return true;
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty result.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a folder's contents before the folder, so remove finds it empty; FTW_PHYS
  // removes symbolic links without following them. Errors are ignored, and the walk holds at most
  // 16 descriptors open.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        (void)remove(p);
        return 0;
      }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace killtrial
