// Several client processes on the emulated bus at once, each with its own
// module, and clients killed in the middle of their exchanges: as with the
// kernel, a dead client's claims are released, its module stays usable for
// the next client, and the other clients go on undisturbed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbModulePort.h"
#include "tests/usb/usb_bus_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A usb_client process and what it printed so far.
struct Client {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  std::string text;
  int status = -1;

  // Reads its output until it contains needle; false after timeoutMs or at
  // the end of its output.
  bool WaitFor(const std::string& needle, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Reads its output to the end and collects its exit status; false after
  // timeoutMs.
  bool Finish(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      if (!ReadSome(static_cast<int>(left.count()))) break;
    }
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return true;
  }
  bool Running() const {
    siginfo_t info = {};
    return pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // False at the end of the output or after timeoutMs without any.
  bool ReadSome(int timeoutMs) {
    pollfd p = {out, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<size_t>(n));
    return true;
  }
  ~Client() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

class UsbClients : public UsbBusTest {
 protected:
  void TearDown() override {
    ports_.clear();
    for (auto& module : modules_) module->Stop();
    modules_.clear();
    UsbBusTest::TearDown();
  }

  void StartModule(uint32_t serial) {
    sim::VirtualModuleConfig config;
    config.serial = serial;
    config.address = 2;
    config.heartbeatMs = 100;
    modules_.push_back(std::make_unique<sim::VirtualModule>(config));
    ports_.push_back(std::make_unique<sim::UsbModulePort>(*bus_, *modules_.back(), 64));
    std::string error;
    ASSERT_TRUE(ports_.back()->Start(&error)) << error;
    ASSERT_TRUE(modules_.back()->Start());
  }

  // Starts usb_client for serial under umockdev's preload library (this
  // process's testbed is in the environment it inherits).
  std::unique_ptr<Client> Spawn(uint32_t serial, unsigned rounds) {
    char serialText[16];
    snprintf(serialText, sizeof serialText, "%08X", serial);
    return Spawn(serialText, rounds);
  }
  std::unique_ptr<Client> Spawn(const char* serialText, unsigned rounds) {
    auto client = std::make_unique<Client>();
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return client;
    const std::string roundsText = std::to_string(rounds);
    std::vector<std::string> env = {"LD_PRELOAD=libumockdev-preload.so.0"};
    // The preload library comes before the sanitizer runtime.
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asan ? std::string(":") + asan : ""));
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(USB_CLIENT_PATH), const_cast<char*>(serialText),
                    const_cast<char*>(roundsText.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    if (posix_spawn(&client->pid, USB_CLIENT_PATH, &actions, nullptr, argv, envp.data()) != 0)
      client->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    client->out = pipeEnds[0];
    return client;
  }

  // Waits until the module's device is claimed (or not); false after 3 s.
  bool WaitClaimed(size_t module, bool claimed) {
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (ports_[module]->Device()->Claimed() != claimed) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::vector<std::unique_ptr<sim::VirtualModule>> modules_;
  std::vector<std::unique_ptr<sim::UsbModulePort>> ports_;
};

constexpr uint32_t kSerials[] = {0x5A000001, 0x5A000002, 0x5A000003};
constexpr int kLinkMs = 20000;
constexpr int kFinishMs = 120000;

// Two processes exchange packets with their modules while clients of a
// third module are killed, one after the other, at different points of
// their exchange, and a fourth process keeps looking for modules (opening
// each one); each kill releases the third module, which the next client
// then opens and uses. The other two finish every round with the right
// answers.
TEST_F(UsbClients, KilledClientReleasesItsModuleWhileTheOthersGoOn) {
  for (uint32_t serial : kSerials) ASSERT_NO_FATAL_FAILURE(StartModule(serial));
  constexpr unsigned kRounds = 600;
  std::unique_ptr<Client> lister = Spawn("list", 0);
  std::unique_ptr<Client> first = Spawn(kSerials[0], kRounds);
  std::unique_ptr<Client> second = Spawn(kSerials[1], kRounds);
  ASSERT_TRUE(first->WaitFor("linked\n", kLinkMs)) << first->text;
  ASSERT_TRUE(second->WaitFor("linked\n", kLinkMs)) << second->text;

  for (const char* killAt : {"round 1\n", "round 7\n", "round 23\n", "round 41\n"}) {
    SCOPED_TRACE(killAt);
    std::unique_ptr<Client> victim = Spawn(kSerials[2], 0);
    ASSERT_TRUE(victim->WaitFor(killAt, kLinkMs)) << victim->text;
    EXPECT_TRUE(ports_[2]->Device()->Claimed());
    ASSERT_TRUE(first->Running() && second->Running())
        << "the others must be under way at the kill\n" << first->text << second->text;
    ASSERT_EQ(kill(victim->pid, SIGKILL), 0);
    ASSERT_TRUE(victim->Finish(kFinishMs));
    EXPECT_TRUE(WIFSIGNALED(victim->status) && WTERMSIG(victim->status) == SIGKILL);
    EXPECT_TRUE(WaitClaimed(2, false)) << "the killed client's claim is released";
  }

  // The module of the killed clients serves the next one in full.
  std::unique_ptr<Client> next = Spawn(kSerials[2], 50);
  ASSERT_TRUE(next->Finish(kFinishMs));
  EXPECT_TRUE(WIFEXITED(next->status) && WEXITSTATUS(next->status) == 0) << next->text;
  EXPECT_NE(next->text.find("done 50\n"), std::string::npos) << next->text;

  for (Client* client : {first.get(), second.get()}) {
    ASSERT_TRUE(client->Finish(kFinishMs));
    EXPECT_TRUE(WIFEXITED(client->status) && WEXITSTATUS(client->status) == 0) << client->text;
    EXPECT_NE(client->text.find("done " + std::to_string(kRounds) + "\n"), std::string::npos)
        << client->text.substr(client->text.size() > 300 ? client->text.size() - 300 : 0);
  }
  ASSERT_TRUE(lister->WaitFor("listed 3\n", kLinkMs)) << lister->text;
  EXPECT_TRUE(lister->Running());
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(WaitClaimed(i, false));
}

}  // namespace
