// The virtual module's transports: the TCP listener, the pseudo-terminal line
// with its framing, the discovery responder (unicast on loopback only), and
// the standalone program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sim/module/DiscoveryResponder.h"
#include "sim/module/PtyModuleLine.h"
#include "sim/module/TcpModuleServer.h"
#include "sim/module/WireCodec.h"
#include "tests/sim/ModuleTestSupport.h"

using simtest::Bytes;
using simtest::Hex;
using simtest::Packet;

namespace {

// Settings shared by the adapter tests; serial 0x0BADCAFE, address 6 and model 0x2A show up in the
// replies checked below, and restartMs sets how long a restart keeps the module away.
sim::VirtualModuleConfig AdapterConfig() {
  sim::VirtualModuleConfig c;
  c.serial = 0x0BADCAFE;
  c.address = 6;
  c.model = 0x2A;
  c.heartbeatMs = 0;
  c.restartMs = 100;
  return c;
}

// Reads from fd until n bytes came or timeoutMs passed.
Bytes ReadSome(int fd, size_t n, int timeoutMs) {
  // The remaining time is recomputed on each pass, so several short reads share one deadline; each
  // read asks only for what is still missing, and a timeout, end of file or error ends the loop
  // with whatever arrived, possibly fewer than n bytes.
  Bytes got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, left) <= 0) break;
    uint8_t buf[256];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

void WriteAll(int fd, const Bytes& b) {
  // A short or failed write is recorded as a fatal test failure.
  ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
}

// Blocking connect to a loopback port; returns the connected descriptor, or -1 after closing the
// socket when connect fails.
int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed or reset the connection within timeoutMs.
bool PeerGone(int fd, int timeoutMs) {
  // Nothing readable within the time gives false; a readable socket then counts as gone only on
  // end of file (recv returns 0) or a reset, so arriving data also gives false.
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  uint8_t b;
  ssize_t r = recv(fd, &b, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

}  // namespace

TEST(TcpAdapter, CarriesPacketsAndGivesEachConnectionAFreshSession) {
  sim::VirtualModule module(AdapterConfig());
  // Port 0 lets the kernel pick a free port, which server.Port() then reports.
  sim::TcpModuleServer server(module, "127.0.0.1", 0);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(module.Start());
  ASSERT_NE(server.Port(), 0);

  int a = Connect(server.Port());
  ASSERT_GE(a, 0);
  WriteAll(a, {0xAF, 0x01, 0x01, 0xAD, 0x00, 0x06, 0x03, 0x03, 0x49, 0x20});
  // The reply ends with the configured serial 0x0BADCAFE, byte by byte.
  EXPECT_EQ(Hex(ReadSome(a, 11, 2000)), "06 00 06 07 03 09 00 0B AD CA FE");
  EXPECT_TRUE(module.Routing());

  // Half a packet on the old connection does not leak into the new session.
  WriteAll(a, {0x06, 0x03, 0x03});
  // The pause lets the half packet reach the old session before the new connection replaces it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int b = Connect(server.Port());
  ASSERT_GE(b, 0);
  EXPECT_TRUE(PeerGone(a, 2000)) << "the old connection is replaced";
  close(a);
  WriteAll(b, {0x49, 0x20});  // would complete the old half packet
  WriteAll(b, {0xAD, 0x00});
  // Only the two-byte answer comes back and routing is off again, so the new connection began from
  // a fresh session.
  EXPECT_EQ(Hex(ReadSome(b, 2, 2000)), "06 00");
  EXPECT_FALSE(module.Routing());
  EXPECT_EQ(server.Connections(), 2u);
  close(b);
  module.Stop();
  server.Stop();
}

TEST(TcpAdapter, DroppedLinkAndRestartCloseTheConnectionAndAcceptAgain) {
  sim::VirtualModuleConfig c = AdapterConfig();
  c.loaderSerial = 0xDEADDEAD;
  c.restartMs = 400;  // room to see it refuse while it restarts
  sim::VirtualModule module(c);
  sim::TcpModuleServer server(module, "127.0.0.1", 0);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(module.Start());

  int a = Connect(server.Port());
  ASSERT_GE(a, 0);
  WriteAll(a, {0xAD, 0x00});
  EXPECT_EQ(Hex(ReadSome(a, 2, 2000)), "06 00");
  // Dropping the link must close the host's connection.
  module.DropLink();
  EXPECT_TRUE(PeerGone(a, 2000));
  close(a);

  int b = Connect(server.Port());
  ASSERT_GE(b, 0);
  WriteAll(b, Packet(6, {0x5F, 0x02}));  // loader start: the module restarts
  EXPECT_TRUE(PeerGone(b, 2000));
  close(b);
  // While it restarts nothing listens: the host's connect is refused at once.
  EXPECT_FALSE(server.Listening());
  // errno is cleared first so a leftover value cannot pass the check below.
  errno = 0;
  EXPECT_LT(Connect(server.Port()), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Waits up to 2 seconds for one restart to finish.
  ASSERT_TRUE(module.WaitForRestarts(1, 2000));
  int c2 = -1;
  // Retries every 10 ms, up to 100 times (about a second), because the listener returns shortly
  // after the restart and not at a known instant.
  for (int i = 0; i < 100 && c2 < 0; ++i) {
    c2 = Connect(server.Port());  // the port is listened on again shortly
    if (c2 < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(c2, 0) << "the same port again once the module is back";
  EXPECT_TRUE(server.Listening());
  EXPECT_TRUE(ReadSome(c2, 1, 300).empty()) << "the loader sends nothing unasked";
  WriteAll(c2, Packet(6, {0x03, 0x49, 0x20}));
  // The reply ends with DE AD DE AD, the configured loaderSerial, so the answer comes from the
  // loader after the restart.
  EXPECT_EQ(Hex(ReadSome(c2, 9, 2000)), "06 07 03 09 00 DE AD DE AD");
  close(c2);
  module.Stop();
  server.Stop();
}

// A module that never comes back from its restart never listens again.
TEST(TcpAdapter, NeverReturningModuleRefusesEveryConnection) {
  sim::VirtualModule module(AdapterConfig());
  sim::TcpModuleServer server(module, "127.0.0.1", 0);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(module.Start());
  // With this set, the loader start below takes the module away for good.
  module.NeverReturnFromLoader(true);
  int a = Connect(server.Port());
  ASSERT_GE(a, 0);
  WriteAll(a, Packet(6, {0x5F, 0x02}));
  EXPECT_TRUE(PeerGone(a, 2000));
  close(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past its restart time
  errno = 0;
  EXPECT_LT(Connect(server.Port()), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Only the first connection was ever accepted.
  EXPECT_EQ(server.Connections(), 1u);
  module.Stop();
  server.Stop();
}

TEST(TcpAdapter, BusyPortIsReported) {
  sim::VirtualModule module(AdapterConfig());
  sim::TcpModuleServer first(module, "127.0.0.1", 0);
  std::string error;
  ASSERT_TRUE(first.Start(&error));
  sim::VirtualModule other(AdapterConfig());
  // Asks for the very port the first server already holds.
  sim::TcpModuleServer second(other, "127.0.0.1", first.Port());
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
  // An address that does not parse also makes Start fail.
  sim::TcpModuleServer bad(other, "not-an-address", 0);
  EXPECT_FALSE(bad.Start(&error));
  first.Stop();
}

namespace {

// O_NOCTTY keeps the terminal from becoming the test's controlling terminal; cfmakeraw turns off
// line editing, echo and byte translation so frames pass unchanged; tcflush drops anything already
// queued. Returns -1 only when open fails.
int OpenRaw(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIOFLUSH);
  return fd;
}

}  // namespace

TEST(PtyAdapter, FramesBothWaysWithCrc) {
  sim::VirtualModuleConfig c = AdapterConfig();
  // A 26-letter name, too long for one 32-byte frame, so the answer must come back split.
  c.name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  sim::VirtualModule module(c);
  sim::PtyModuleLine line(module);
  std::string error;
  ASSERT_TRUE(line.Start(&error)) << error;
  ASSERT_TRUE(module.Start());
  int fd = OpenRaw(line.Path());
  ASSERT_GE(fd, 0) << line.Path();

  // The sync request as a frame (02 AD 02 67 00); the answer 06 00 comes framed.
  WriteAll(fd, {0x02, 0xAD, 0x02, 0x67, 0x00});
  EXPECT_EQ(Hex(ReadSome(fd, 5, 2000)), "02 06 02 AA 00");  // 06 00, CRC AA

  // A frame with a bad CRC is dropped and counted; repeated delimiters are noise.
  WriteAll(fd, {0x00, 0x00, 0x02, 0xAD, 0x02, 0x68, 0x00});
  // Nothing comes back within 200 ms; FramesIn counts only the good frame sent earlier and
  // BadFrames the rejected one.
  EXPECT_TRUE(ReadSome(fd, 1, 200).empty());
  EXPECT_EQ(line.BadFrames(), 1u);
  EXPECT_EQ(line.FramesIn(), 1u);

  // The name comes in chunks that fit a 32-byte frame.
  const Bytes get = Packet(6, {0x03, 0x60, 0x20});
  WriteAll(fd, sim::FramePacket(get.data(), get.size()));
  // 32 + 12 bytes: the two framed payloads together.
  Bytes frames = ReadSome(fd, 32 + 12, 2000);  // 27- and 7-byte payloads, framed
  sim::FrameCollector collector;
  std::vector<Bytes> packets;
  // Feeds the bytes one at a time; Push returns true when a frame is complete, and Take then hands
  // out its encoded bytes and reports whether it overran.
  for (uint8_t b : frames) {
    if (!collector.Push(b)) continue;
    bool tooLong = false;
    Bytes enc = collector.Take(&tooLong);
    Bytes dec;
    size_t n = 0;
    ASSERT_FALSE(tooLong);
    // CobsDecode undoes the byte stuffing and CheckFrame verifies the CRC, giving the packet's
    // length in n.
    ASSERT_TRUE(sim::CobsDecode(enc.data(), enc.size(), &dec) && sim::CheckFrame(dec, &n));
    packets.emplace_back(dec.begin(), dec.begin() + long(n));
  }
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0][1], 27);
  EXPECT_EQ(packets[1][1], 7);

  // The fault: the next frame's CRC is wrong.
  line.CorruptNextFrame();
  WriteAll(fd, {0x02, 0xAD, 0x02, 0x67, 0x00});
  Bytes bad = ReadSome(fd, 5, 2000);
  ASSERT_EQ(bad.size(), 5u);
  Bytes dec;
  size_t n = 0;
  // Only the first 4 bytes, without the trailing delimiter, are decoded; the frame must fail the
  // decode or the CRC check.
  EXPECT_FALSE(sim::CobsDecode(bad.data(), 4, &dec) && sim::CheckFrame(dec, &n));
  close(fd);
  module.Stop();
  line.Stop();
}

TEST(PtyAdapter, LineSurvivesTheHostClosingAndReopening) {
  sim::VirtualModule module(AdapterConfig());
  sim::PtyModuleLine line(module);
  std::string error;
  ASSERT_TRUE(line.Start(&error)) << error;
  ASSERT_TRUE(module.Start());
  // Two rounds: the second open must work after the first close, with the module still answering.
  for (int round = 0; round < 2; ++round) {
    int fd = OpenRaw(line.Path());
    ASSERT_GE(fd, 0);
    WriteAll(fd, {0x02, 0xAD, 0x02, 0x67, 0x00});
    EXPECT_EQ(ReadSome(fd, 5, 2000).size(), 5u) << round;
    close(fd);
  }
  module.Stop();
  line.Stop();
}

TEST(DiscoveryResponderTest, AnswersARequestOnLoopbackWithItsIdentity) {
  sim::VirtualModule module(AdapterConfig());
  // The host socket binds to a kernel-chosen loopback port, read back and given to the responder
  // as its reply port, so answers come straight back here.
  int host = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(host, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(host, reinterpret_cast<sockaddr*>(&a), &len);

  sim::DiscoveryResponderConfig dc;
  dc.bindAddress = "127.0.0.1";
  // requestPort 0 lets the kernel choose, and RequestPort() reports the choice; joinGroup false
  // keeps the test to unicast on loopback.
  dc.requestPort = 0;
  dc.replyPort = ntohs(a.sin_port);
  dc.joinGroup = false;
  dc.tcpPort = 9999;
  sim::DiscoveryResponder responder(module, dc);
  std::string error;
  ASSERT_TRUE(responder.Start(&error)) << error;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(responder.RequestPort());
  struct Case {
    const char* name;
    Bytes request;
    bool answered;
  } cases[] = {
      {"not a request", Bytes(16, 0x00), false},
      {"short", Bytes{0x01, 0, 0}, false},
      {"request", [] { Bytes r(16, 0); r[0] = 1; return r; }(), true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sendto(host, c.request.data(), c.request.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(c.request.size()));
    // Unanswered cases wait only 300 ms, since silence is the expected outcome.
    Bytes reply = ReadSome(host, 16, c.answered ? 2000 : 300);
    if (!c.answered) {
      EXPECT_TRUE(reply.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(reply.size(), 16u);
    // The configured serial 0x0BADCAFE appears low byte first (FE CA AD 0B), as do tcpPort 9999
    // (0F 27) and model 0x2A.
    EXPECT_EQ(Hex(reply), "00 06 0F 27 FE CA AD 0B 00 00 00 00 2A 00 00 00");
  }
  // The counter rises only for the one real request.
  EXPECT_EQ(responder.Answered(), 1u);
  responder.Stop();
  close(host);
}

#ifdef VIRTUAL_MODULE_PROGRAM
namespace {

// The spawned program's pid and the read end of a pipe on its standard output; -1 marks a field
// never set.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// In the child, standard output moves onto the pipe and both pipe ends close before execv;
// _exit(127) ends the child if exec fails. The parent closes the write end so reads see end of
// file once the child exits; when pipe fails, pid stays -1.
Child Spawn(std::vector<std::string> args) {
  int pipefd[2];
  Child c;
  if (pipe(pipefd) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    // Static so the string outlives argv; data() gives the non-const char* that execv's argument
    // array needs.
    static std::string program = VIRTUAL_MODULE_PROGRAM;
    argv.push_back(program.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  c.out = pipefd[0];
  return c;
}

// Reads one byte at a time until a newline, end of data or 5 seconds without a byte; the newline
// is not kept.
std::string ReadLine(int fd) {
  std::string line;
  Bytes b;
  while ((b = ReadSome(fd, 1, 5000)).size() == 1 && b[0] != '\n') line += char(b[0]);
  return line;
}

// Sends SIGTERM and polls for up to 5 seconds (500 × 10 ms); returns the exit status, -1 when a
// signal ended the child, or -2 when it had to be killed with SIGKILL. The pipe is closed in every
// case.
int StopChild(Child& c) {
  kill(c.pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      close(c.out);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, &status, 0);
  close(c.out);
  return -2;
}

}  // namespace

TEST(VirtualModuleProgram, ListensOnTcpAndStopsCleanlyOnSigterm) {
  Child c = Spawn({"--serial", "ABCD0123", "--address", "8", "--port", "0", "--heartbeat", "0"});
  ASSERT_GT(c.pid, 0);
  // The program's first line announces its transport: "tcp", then host and port.
  std::string line = ReadLine(c.out);
  unsigned port = 0;
  char host[64] = {0};
  // %63s leaves room for the terminator in the 64-byte buffer, and both fields must be read.
  ASSERT_EQ(std::sscanf(line.c_str(), "tcp %63s %u", host, &port), 2) << line;
  EXPECT_STREQ(host, "127.0.0.1");
  int fd = Connect(uint16_t(port));
  ASSERT_GE(fd, 0);
  WriteAll(fd, Packet(8, {0x03, 0x49, 0x20}));
  // The reply ends with AB CD 01 23, the serial given with --serial.
  EXPECT_EQ(Hex(ReadSome(fd, 9, 2000)), "08 07 03 09 00 AB CD 01 23");
  close(fd);
  EXPECT_EQ(StopChild(c), 0);
}

TEST(VirtualModuleProgram, FaultOptionsReachTheModule) {
  Child c = Spawn({"--heartbeat", "0", "--address", "8", "--bad-build-reply", "--version", "2.10.3",
                   "--silent-after-bytes", "10"});
  ASSERT_GT(c.pid, 0);
  unsigned port = 0;
  char host[64] = {0};
  std::string line = ReadLine(c.out);
  ASSERT_EQ(std::sscanf(line.c_str(), "tcp %63s %u", host, &port), 2) << line;
  int fd = Connect(uint16_t(port));
  ASSERT_GE(fd, 0);
  WriteAll(fd, Packet(8, {0x49, 0xFF}));
  EXPECT_EQ(Hex(ReadSome(fd, 9, 2000)), "08 07 49 FF 00 00 03 E8 00");
  WriteAll(fd, Packet(8, {0x03, 0x60, 0x20}));  // the name: none before 2.10.4
  EXPECT_EQ(Hex(ReadSome(fd, 6, 2000)), "08 04 03 20 80 1D");
  WriteAll(fd, Packet(8, {0x49, 0xFF}));  // past 10 bytes: silent
  EXPECT_TRUE(ReadSome(fd, 1, 300).empty());
  EXPECT_FALSE(PeerGone(fd, 100)) << "the connection stays up";
  close(fd);
  EXPECT_EQ(StopChild(c), 0);
}

TEST(VirtualModuleProgram, PtyTransportPrintsAnOpenablePath) {
  Child c = Spawn({"--transport", "pty", "--heartbeat", "0"});
  ASSERT_GT(c.pid, 0);
  std::string line = ReadLine(c.out);
  // rfind at position 0 tests for the prefix "pty /dev/"; substr(4) drops "pty " to leave the
  // device path.
  ASSERT_EQ(line.rfind("pty /dev/", 0), 0u) << line;
  int fd = OpenRaw(line.substr(4));
  ASSERT_GE(fd, 0);
  WriteAll(fd, {0x02, 0xAD, 0x02, 0x67, 0x00});
  EXPECT_EQ(Hex(ReadSome(fd, 5, 2000)), "02 02 02 91 00");  // 02 00, CRC 91
  close(fd);
  EXPECT_EQ(StopChild(c), 0);
}

TEST(VirtualModuleProgram, BadOptionsAreRefusedWithAReason) {
  // Every one of these option sets must make the program exit with status 2; args[0] names the
  // failing set.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--address", "3"}, {"--serial", "xyz"}, {"--transport", "usb"}, {"--bogus"},
           {"--network", "4,5"}, {"--version", "2.12"}, {"--build-reply-length", "1"},
           {"--silent-after-bytes", "0"}}) {
    Child c = Spawn(args);
    ASSERT_GT(c.pid, 0);
    int status = 0;
    // Waits with no time limit, since a refused start is expected to exit on its own.
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0];
    close(c.out);
  }
}
#endif
