// kill_trials: proves (or disproves) that a killed `updater -U` never strands
// a module. For each transport and module variant it measures one unkilled
// update, then runs trials: the updater is killed with SIGKILL at a random
// moment of one phase of the update (the phases take turns; the moment is
// uniform over that phase's length in the unkilled run, counted from the
// line that opens the phase), the same command runs again (and once more 2 s
// later when that fails), and the module's flash is compared with the image.
// It prints a table of the outcomes. Needs root (network namespaces).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/killtrial/KillTrial.h"

using namespace killtrial;

namespace {

// Settings of one series of trials. The two-element arrays are indexed by int(Transport): 0 is
// TCP/IP, 1 is USB. variants and phases start empty, and Parse fills them with every entry when no
// list is given.
struct Options {
  int trials = 20;
  uint32_t seed = 1;
  std::vector<Transport> transports = {Transport::Tcp, Transport::Usb};
  std::vector<const Variant*> variants;
  std::vector<int> phases;
  // Per transport (TCP is some 30 times quicker than the emulated USB bus),
  // so that each transfer phase lasts long enough to be hit and a trial
  // takes a few seconds.
  size_t firmwareBytes[2] = {320000, 4000};
  size_t loaderBytes[2] = {4000, 600};
  bool keep = false;
  bool verbose = false;
  Rig rig;
  std::string birdtool = KILLTRIAL_BIRDTOOL;
  std::string netnsScript = KILLTRIAL_NETNS_SCRIPT;
};

void Usage() {
  fprintf(stderr,
          "usage: kill_trials [options]\n"
          "  --trials N          trials per transport and variant (default 20)\n"
          "  --seed N            seed of the kill moments (default 1)\n"
          "  --transports LIST   tcp,usb (default both)\n"
          "  --variants LIST     default all:");
  // The help text lists the names straight from the variant and phase tables, so it always matches
  // what FindVariant and FindPhase accept.
  for (const Variant& v : Variants()) fprintf(stderr, " %s", v.name);
  fprintf(stderr, "\n  --phases LIST       default all:");
  for (const Phase& p : UpdatePhases()) fprintf(stderr, " %s", p.name);
  fprintf(stderr,
          "\n  --firmware-bytes N  --loader-bytes N   image size (default: TCP/IP 320000, 4000;\n"
          "                      USB 4000, 600)\n"
          "  --timeout-ms N      bound of one updater run (default 60000)\n"
          "  --keep              keep every trial's folder (default: only those not resumed)\n"
          "  --verbose           a line per trial\n"
          "Variants:\n");
  for (const Variant& v : Variants()) fprintf(stderr, "  %-14s %s\n", v.name, v.description);
}

// Splits on commas and drops empty items, so "tcp,,usb" gives two items and "," gives none.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Accepts a decimal number only. It rejects empty text, trailing characters and values above max;
// a leading minus wraps to a huge value that fails the max check whenever max is below ULONG_MAX.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  const unsigned long v = strtoul(text, &end, 10);
  if (!*text || *end || v > max) return false;
  *out = v;
  return true;
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    // The value is consumed (++i) only when it parses. On failure the else-if chain goes on and
    // ends in the final else, so "--trials x" makes Parse return false.
    auto number = [&](unsigned long max) { return value && ParseNumber(value, max, &n) && (++i, true); };
    if (arg == "--trials" && number(100000)) {
      o->trials = int(n);
    } else if (arg == "--seed" && number(0xFFFFFFFFul)) {
      o->seed = uint32_t(n);
    } else if (arg == "--firmware-bytes" && number(1u << 20) && n > 0) {
      o->firmwareBytes[0] = o->firmwareBytes[1] = n;
    } else if (arg == "--loader-bytes" && number(1u << 16)) {
      o->loaderBytes[0] = o->loaderBytes[1] = n;
    } else if (arg == "--timeout-ms" && number(3600000)) {
      o->rig.runTimeoutMs = int(n);
    } else if (arg == "--transports" && value) {
      // The transport list replaces the defaults. The variant and phase lists below append
      // instead, and duplicates stay: a phase named twice takes two turns in the rotation.
      o->transports.clear();
      for (const std::string& t : Split(argv[++i])) {
        if (t == "tcp") o->transports.push_back(Transport::Tcp);
        else if (t == "usb") o->transports.push_back(Transport::Usb);
        else return false;
      }
    } else if (arg == "--variants" && value) {
      for (const std::string& name : Split(argv[++i])) {
        const Variant* v = FindVariant(name);
        if (!v) return false;
        o->variants.push_back(v);
      }
    } else if (arg == "--phases" && value) {
      for (const std::string& name : Split(argv[++i])) {
        const int p = FindPhase(name);
        if (p < 0) return false;
        o->phases.push_back(p);
      }
    } else if (arg == "--keep") {
      o->keep = true;
    } else if (arg == "--verbose") {
      o->verbose = true;
    } else {
      return false;
    }
  }
  // Defaults apply only when no list was given, so an explicit list limits the trials to those
  // entries.
  if (o->variants.empty())
    for (const Variant& v : Variants()) o->variants.push_back(&v);
  if (o->phases.empty())
    for (size_t p = 0; p < UpdatePhases().size(); ++p) o->phases.push_back(int(p));
  // "--transports ," empties the list, and that is refused here.
  return o->trials > 0 && !o->transports.empty();
}

// Counts of one table row. byPhase maps a phase index to (stranded, trials that ran), filled only
// for trials that were not NoRun.
struct Tally {
  int trials = 0, resumed = 0, second = 0, stranded = 0, wrong = 0, unkilled = 0, norun = 0;
  std::map<int, std::pair<int, int>> byPhase;  // phase: stranded, trials
};

// Gives the path of the running program, which the USB trials need for the inner mode. readlink
// does not add a terminator, hence the explicit '\0'. The result is "" when readlink fails.
std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  // The inner mode must be the first argument. It is checked before parsing and before the root
  // check, and its status becomes the exit status.
  if (argc > 1 && strcmp(argv[1], "--inner") == 0)
    return RunInner(std::vector<std::string>(argv + 2, argv + argc));
  Options o;
  if (!Parse(argc, argv, &o)) {
    Usage();
    return 2;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "kill_trials: needs root\n"
                    "The updater searches over TCP/IP, which runs only inside network namespaces.\n");
    return 2;
  }
  // Line buffering makes each trial's line appear as it ends, even when stdout is a pipe or a
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  o.rig.updater = KILLTRIAL_UPDATER;
  o.rig.virtualModule = KILLTRIAL_VIRTUAL_MODULE;
  o.rig.virtualUsb = KILLTRIAL_VIRTUAL_USB;
  o.rig.killTrials = SelfPath();
  // mkdtemp rewrites the XXXXXX in place, so afterwards work holds the real folder name.
  char work[] = "/tmp/kill_trials.XXXXXX";
  if (!mkdtemp(work)) {
    perror("kill_trials: mkdtemp");
    return 1;
  }
  std::string error;
  // There is one rig per transport, indexed by int(Transport), because each transport gets an
  // image of its own size. A transport that is not tested keeps a rig with no image.
  Rig rigs[2] = {o.rig, o.rig};
  for (Transport transport : o.transports) {
    const int t = int(transport);
    const std::string dir = std::string(work) + "/" + TransportName(transport);
    mkdir(dir.c_str(), 0755);
    if (!MakeImage(o.birdtool, dir, o.firmwareBytes[t], o.loaderBytes[t], o.seed, &rigs[t], &error)) {
      fprintf(stderr, "kill_trials: %s\n", error.c_str());
      return 1;
    }
  }
  Namespaces ns;
  // The pid in the name keeps concurrent runs apart. ns removes the pair in its destructor, so the
  // early returns below also remove it.
  if (!ns.Up(o.netnsScript, "kt" + std::to_string(getpid()), &error)) {
    fprintf(stderr, "kill_trials: %s\n", error.c_str());
    return 1;
  }
  // The name is known only after Up succeeds, so both rigs get it here.
  rigs[0].netns = rigs[1].netns = ns.name();
  printf("kill_trials: seed %u, %d trials per row, work folder %s\n", o.seed, o.trials, work);
  for (Transport transport : o.transports)
    printf("  %s: image of %zu loader and %zu firmware bytes\n", TransportName(transport),
           o.loaderBytes[int(transport)], o.firmwareBytes[int(transport)]);

  // One generator serves every row, drawn in a fixed order. The same seed gives the same random
  // draws, but the delays also depend on the phase lengths measured in the unkilled runs.
  std::mt19937 random(o.seed);
  const std::vector<Phase>& phases = UpdatePhases();
  std::vector<std::pair<std::string, Tally>> rows;
  bool anyFault = false;
  int serial = 0;
  for (Transport transport : o.transports) {
    for (const Variant* variant : o.variants) {
      const std::string label = std::string(TransportName(transport)) + " " + variant->name;
      Tally tally;
      // The unkilled run gives each phase's length.
      const std::string refDir = std::string(work) + "/" + TransportName(transport) + "-" + variant->name + "-ref";
      // A default KillPlan has phase -1, so this run is never killed. If it does not resume, the
      // whole row is counted as norun and its trials are skipped.
      const TrialResult ref = RunTrial(rigs[int(transport)], transport, *variant, KillPlan{}, refDir);
      if (ref.kind != TrialResult::Resumed) {
        printf("%s: the unkilled update failed (%s); see %s\n", label.c_str(), ref.detail.c_str(), refDir.c_str());
        anyFault = true;
        tally.norun = o.trials;
        rows.emplace_back(label, tally);
        continue;
      }
      if (!o.keep) RemoveTree(refDir);
      // A phase lasts from its start to the next phase's start, or to the end of the run for the
      // last phase. For example, firmware at 1200 ms and reboot at 4700 ms give 3500, so the delay
      // is drawn from 0..3499. A negative span (a phase that never began is -1) is clamped to 1,
      // so the range is never empty.
      std::vector<int> length(phases.size());
      for (size_t p = 0; p < phases.size(); ++p) {
        const double end = p + 1 < phases.size() ? ref.record.phaseMs[p + 1] : ref.record.endMs;
        length[p] = std::max(1, int(end - ref.record.phaseMs[p]));
      }
      if (o.verbose) {
        printf("%s: unkilled run %.0f ms;", label.c_str(), ref.record.endMs);
        for (size_t p = 0; p < phases.size(); ++p) printf(" %s %d ms", phases[p].name, length[p]);
        printf("\n");
      }
      for (int k = 0; k < o.trials; ++k) {
        KillPlan plan;
        // Phases take turns: trial k uses entry k mod count. With 5 phases and 20 trials, each
        // phase is planned 4 times.
        plan.phase = o.phases[size_t(k) % o.phases.size()];
        plan.delayMs = std::uniform_int_distribution<int>(0, length[size_t(plan.phase)] - 1)(random);
        // serial runs across all rows, so the folders t1, t2, … never collide within the work
        // folder.
        const std::string dir = std::string(work) + "/t" + std::to_string(++serial);
        const TrialResult t = RunTrial(rigs[int(transport)], transport, *variant, plan, dir);
        ++tally.trials;
        // Counted under the phase actually under way at the kill (a short
        // phase may be over before its moment comes).
        const int killedIn = t.record.killed ? t.record.killedIn : plan.phase;
        // byPhase's pair is (stranded, trials); NoRun trials are left out of it.
        if (t.kind == TrialResult::NoRun) {
          ++tally.norun;
        } else {
          auto& phaseTally = tally.byPhase[killedIn];
          ++phaseTally.second;
          if (t.kind == TrialResult::Stranded) ++phaseTally.first;
        }
        if (t.kind == TrialResult::Resumed) ++tally.resumed;
        // More than one re-run means the first re-run failed and the one 2 s later resumed the
        // module.
        if (t.kind == TrialResult::Resumed && t.record.reruns.size() > 1) ++tally.second;
        if (t.kind == TrialResult::Stranded) ++tally.stranded;
        if (t.wrong) ++tally.wrong;
        // The run finished before its kill moment came, so it says nothing about a kill.
        if (t.kind != TrialResult::NoRun && !t.record.killed) ++tally.unkilled;
        // A bad trial keeps its folder, which is printed. Good folders are removed unless --keep
        // is given.
        const bool bad = t.kind != TrialResult::Resumed || t.wrong;
        if (bad || o.verbose) {
          // Names the phase actually under way only when it is known and differs from the planned
          // one.
          const std::string actual = killedIn != plan.phase && killedIn >= 0
                                         ? std::string(" (killed in ") + phases[size_t(killedIn)].name + ")"
                                         : "";
          printf("%s #%d: kill %d ms into %s%s -> %s%s%s%s\n", label.c_str(), k + 1, plan.delayMs,
                 phases[size_t(plan.phase)].name, actual.c_str(),
                 t.kind == TrialResult::Resumed ? "resumed" : t.kind == TrialResult::Stranded ? "STRANDED" : "NOT RUN",
                 t.record.killed || t.kind == TrialResult::NoRun ? "" : " (ended before the kill)",
                 t.detail.empty() ? "" : ": ", t.detail.c_str());
          if (bad) printf("    %s\n", dir.c_str());
        }
        if (bad) anyFault = true;
        if (!bad && !o.keep) RemoveTree(dir);
      }
      rows.emplace_back(label, tally);
    }
  }

  printf("\n%-9s %-14s %7s %8s %8s %9s %6s %9s %6s\n", "transport", "variant", "trials", "resumed", "(2nd)",
         "stranded", "wrong", "unkilled", "norun");
  for (const auto& [label, t] : rows) {
    // The label was built as transport, space, variant name, so splitting at the first space gives
    // the two columns back.
    const size_t space = label.find(' ');
    printf("%-9s %-14s %7d %8d %8d %9d %6d %9d %6d\n", label.substr(0, space).c_str(),
           label.substr(space + 1).c_str(), t.trials, t.resumed, t.second, t.stranded, t.wrong, t.unkilled, t.norun);
  }
  printf("(2nd): resumed only by the second re-run, 2 s after the first failed\n");
  printf("\nstranded/trials by the phase under way at the kill:\n%-9s %-14s", "transport", "variant");
  for (size_t p = 0; p < phases.size(); ++p) printf(" %13s", phases[p].name);
  printf("\n");
  for (const auto& [label, t] : rows) {
    const size_t space = label.find(' ');
    printf("%-9s %-14s", label.substr(0, space).c_str(), label.substr(space + 1).c_str());
    // A cell shows stranded/trials, such as "1/4", or "-" when no trial ran under that phase.
    for (int p = 0; p < int(phases.size()); ++p) {
      const auto it = t.byPhase.find(p);
      const std::string cell = it == t.byPhase.end() ? "-"
                                                     : std::to_string(it->second.first) + "/" +
                                                           std::to_string(it->second.second);
      printf(" %13s", cell.c_str());
    }
    printf("\n");
  }
  // The work folder stays whenever any trial failed, so the folders printed above remain readable.
  // Any fault makes the exit status 1.
  if (!anyFault && !o.keep) RemoveTree(work);
  return anyFault ? 1 : 0;
}
