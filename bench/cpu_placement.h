// CPU placement for the benchmarks: run a measurement with every thread of
// the process on one CPU, or free (on every CPU the process may use), and
// report where its threads actually ran. A link costs a reader, a writer and
// the caller, plus the simulator's threads; whether they share one CPU or
// spread over several changes the figures several times over, so every
// figure says which placement it was taken with.
//
//   CpuPlacement placement;            // remembers the allowed CPUs
//   placement.Apply(CpuPlacement::kOneCpu);
//   PlacementSampler sampler;          // samples until Describe()
//   ... measure ...
//   printf("%s\n", sampler.Describe().c_str());
#pragma once

#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The thread ids of this process.
inline std::vector<pid_t> ProcessThreads() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return tids;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(atoi(e->d_name)));
  closedir(dir);
  return tids;
}

// The CPU a thread last ran on (field 39 of its stat line) and its name; -1
// when it is gone.
inline int LastCpu(pid_t tid, std::string* name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[1024];
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!got) return -1;
  const char* open = strchr(line, '(');
  const char* close = strrchr(line, ')');
  if (!open || !close) return -1;
  if (name) name->assign(open + 1, close);
  // Fields after the name start with the state (field 3); the CPU is field 39.
  const char* p = close + 2;
  for (int field = 3; field < 39 && p; ++field) {
    p = strchr(p, ' ');
    if (p) ++p;
  }
  return p ? atoi(p) : -1;
}

class CpuPlacement {
 public:
  enum Mode { kFree, kOneCpu };

  CpuPlacement() {
    CPU_ZERO(&allowed_);
    sched_getaffinity(0, sizeof allowed_, &allowed_);
  }
  int AllowedCpus() const { return CPU_COUNT(&allowed_); }
  int FirstCpu() const {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed_)) return c;
    return 0;
  }

  // Puts every thread of the process (and so every thread made later, which
  // inherits its maker's mask) on the first allowed CPU, or back on all.
  bool Apply(Mode mode) const {
    cpu_set_t set = allowed_;
    if (mode == kOneCpu) {
      CPU_ZERO(&set);
      CPU_SET(FirstCpu(), &set);
    }
    bool ok = true;
    for (pid_t tid : ProcessThreads()) ok = sched_setaffinity(tid, sizeof set, &set) == 0 && ok;
    return ok;
  }

  std::string Describe(Mode mode) const {
    char text[96];
    if (mode == kOneCpu)
      snprintf(text, sizeof text, "one CPU (every thread on CPU %d)", FirstCpu());
    else
      snprintf(text, sizeof text, "free (threads may use %d CPUs)", AllowedCpus());
    return text;
  }

 private:
  cpu_set_t allowed_;
};

// Samples, every few milliseconds, the CPU each thread of the process last
// ran on, until Describe() is called.
class PlacementSampler {
 public:
  PlacementSampler() : self_(0), thread_([this] { Run(); }) {}
  ~PlacementSampler() { Stop(); }

  // One line: how many threads were seen, the CPUs they used, how many moved
  // between CPUs, and per CPU how many threads ran there.
  std::string Describe() {
    Stop();
    std::lock_guard<std::mutex> hold(lock_);
    std::map<int, int> perCpu;
    int moved = 0;
    for (const auto& t : seen_) {
      if (t.second.size() > 1) ++moved;
      for (int cpu : t.second) ++perCpu[cpu];
    }
    std::string text = std::to_string(seen_.size()) + " threads sampled; per CPU:";
    for (const auto& c : perCpu)
      text += " cpu" + std::to_string(c.first) + "=" + std::to_string(c.second);
    text += "; " + std::to_string(moved) + " seen on more than one CPU";
    return text;
  }

 private:
  void Run() {
    self_ = static_cast<pid_t>(syscall(SYS_gettid));
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
      hold.unlock();
      std::map<pid_t, int> now;
      for (pid_t tid : ProcessThreads()) {
        if (tid == self_) continue;
        const int cpu = LastCpu(tid, nullptr);
        if (cpu >= 0) now[tid] = cpu;
      }
      hold.lock();
      for (const auto& t : now) seen_[t.first].insert(t.second);
      wake_.wait_for(hold, std::chrono::milliseconds(5), [this] { return stop_; });
    }
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::map<pid_t, std::set<int>> seen_;
  pid_t self_;
  std::thread thread_;
};

}  // namespace bench
