// The socket side of TCPIP module discovery (the multicast request and the
// replies), and IPv4 address text.
//
// Modules answer on the fixed UDP port 9889, and the kernel hands a unicast
// datagram to one of the sockets bound there, so two searches at once would
// each see only part of the modules. Searches therefore take turns across
// processes (a lock file per network namespace, bounded wait), and a search
// that ran to its end leaves what it received in a results file beside the
// lock: a process of the same user that waited for it takes those replies
// instead of asking again, so several processes starting together cost one
// search, not one each.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/aTime.h"
#include "common/discover.h"
#include "platform/unix/Log.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Sends one discovery request through the interface with the given local
// address (0: the system chooses). true when it went out.
bool sSendRequest(uint32_t localAddress) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  int on = 1;
  struct in_addr interface = {localAddress};
  unsigned char ttl = 1;  // the request never leaves the local segment
  bool sent = setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
              setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) == 0 &&
              setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0;
  if (sent) {
    struct sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
    inet_pton(AF_INET, aDISCOVERY_MULTICAST_GROUP, &group.sin_addr);
    uint8_t request[aDISCOVERY_DATAGRAM_SIZE] = {0x01};
    sent = sendto(sock, request, sizeof(request), 0,
                  reinterpret_cast<const struct sockaddr*>(&group),
                  sizeof(group)) == static_cast<ssize_t>(sizeof(request));
  }
  if (close(sock) != 0) sent = false;
  return sent;
}

// One request through every IPv4 interface but loopback; one through the
// system's choice when the list cannot be read.
bool sSendToAll() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return sSendRequest(0);
  bool sent = false;
  for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t address =
        reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (address == 0 || address == kLoopback) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof(text));
    const bool ok = sSendRequest(address);
    Log::log(DEBUG_Network, "discovery request via %s (%s): %s\n", entry->ifa_name, text,
             ok ? "sent" : "failed");
    sent = sent || ok;
  }
  freeifaddrs(list);
  return sent;
}

// The socket on which replies arrive, or -1.
int sOpenReplySocket(uint32_t localAddress) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  int on = 1;
  struct timeval timeout = {aDISCOVERY_REPLY_TIMEOUT_MS / 1000,
                            (aDISCOVERY_REPLY_TIMEOUT_MS % 1000) * 1000};
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(aDISCOVERY_REPLY_PORT);
  local.sin_addr.s_addr = localAddress;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(sock, reinterpret_cast<const struct sockaddr*>(&local), sizeof(local)) != 0 ||
      setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    Log::log(DEBUG_Network, "discovery: cannot listen on UDP port %d\n",
             aDISCOVERY_REPLY_PORT);
    close(sock);
    return -1;
  }
  return sock;
}

// --- Taking turns across processes -------------------------------------------

// How long a search waits for the searches before it; past that it goes on
// without its turn (and may then miss replies).
constexpr uint64_t kTurnWaitMs = 60000;
constexpr uint32_t kTurnPollMs = 10;

// One datagram as a results file keeps it: the sender and the bytes.
struct SharedReply {
  uint32_t sender;
  uint32_t length;
  uint8_t bytes[aDISCOVERY_DATAGRAM_SIZE];
};

// Lock and results file names for this network namespace and interface, in
// the directory for temporary files (TMPDIR, else /tmp). Every user takes
// turns on the same lock (the reply port is one for all); results are shared
// only between processes of one user.
std::string sSharePath(uint32_t local, bool results) {
  char ns[64] = "";
  const ssize_t n = readlink("/proc/self/ns/net", ns, sizeof(ns) - 1);
  if (n > 0) ns[n] = '\0';
  unsigned long long inode = 0;
  sscanf(ns, "net:[%llu]", &inode);
  const char* dir = getenv("TMPDIR");
  char name[160];
  if (results)
    snprintf(name, sizeof(name), "%s/updater-discovery-%llu-%08X-%u.replies",
             dir && *dir ? dir : "/tmp", inode, local, static_cast<unsigned>(geteuid()));
  else
    snprintf(name, sizeof(name), "%s/updater-discovery-%llu-%08X.lock",
             dir && *dir ? dir : "/tmp", inode, local);
  return name;
}

uint64_t sWallNs() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Takes this namespace's search turn: the descriptor of the locked file, or
// -1 when it cannot be had (no lock file, or the wait ran out).
int sTakeTurn(const std::string& path) {
  // Only read, never written: a lock file of another user serves as well.
  // An existing file is opened without O_CREAT, which a sticky /tmp refuses
  // for a file of another user (protected_regular).
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 2; ++attempt) {
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
      fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Log::log(DEBUG_Network, "discovery: no lock file %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  const uint64_t end = aTime_GetMSTicks() + kTurnWaitMs;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || aTime_GetMSTicks() >= end) {
      Log::log(DEBUG_Network, "discovery: searching without waiting for the others\n");
      close(fd);
      return -1;
    }
    aTime_MSSleep(kTurnPollMs);
  }
  return fd;
}

// The replies of a search that ended after sinceNs, as its results file holds
// them; false when there is no such file.
bool sReadShared(const std::string& path, uint64_t sinceNs, std::vector<SharedReply>* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool fresh = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
               st.st_size % static_cast<off_t>(sizeof(SharedReply)) == 0 &&
               st.st_size <= static_cast<off_t>(sizeof(SharedReply)) * 4096 &&
               static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                       static_cast<uint64_t>(st.st_mtim.tv_nsec) >= sinceNs;
  if (fresh) {
    out->resize(static_cast<size_t>(st.st_size) / sizeof(SharedReply));
    const ssize_t n = read(fd, out->data(), static_cast<size_t>(st.st_size));
    fresh = n == st.st_size;
  }
  close(fd);
  return fresh;
}

// Leaves the replies of a complete search for those waiting (temporary file,
// then rename, so a reader never sees half a list).
void sWriteShared(const std::string& path, const std::vector<SharedReply>& replies) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) return;
  const size_t size = replies.size() * sizeof(SharedReply);
  const bool written =
      size == 0 || write(fd, replies.data(), size) == static_cast<ssize_t>(size);
  if (close(fd) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

// One search of our own. Returns true when it ran to its end (no reply was
// refused by cbReply), so that what it received is the whole answer.
bool sSearch(uint32_t local, aDiscoveryReplyProc cbReply, void* vpRef,
             std::vector<SharedReply>* received) {
  const int replies = sOpenReplySocket(local);
  const bool sent = local ? sSendRequest(local) : sSendToAll();
  bool complete = false;
  if (replies >= 0 && sent) {
    const uint64_t end = aTime_GetMSTicks() + aDISCOVERY_MAX_DURATION_MS;
    bool more = true;
    while (more && aTime_GetMSTicks() < end) {
      SharedReply r = {};
      struct sockaddr_in sender = {};
      socklen_t senderLength = sizeof(sender);
      const ssize_t n = recvfrom(replies, r.bytes, sizeof(r.bytes), 0,
                                 reinterpret_cast<struct sockaddr*>(&sender), &senderLength);
      if (n < 0) {
        complete = errno == EAGAIN || errno == EWOULDBLOCK;  // quiet for the time-out
        break;
      }
      r.sender = sender.sin_addr.s_addr;
      r.length = static_cast<uint32_t>(n);
      received->push_back(r);
      more = cbReply(r.bytes, r.length, r.sender, vpRef);
    }
  }
  if (replies >= 0) close(replies);
  return complete;
}

}  // namespace

void aDiscovery_CollectReplies(uint32_t networkInterface, aDiscoveryReplyProc cbReply,
                               void* vpRef) {
  if (!cbReply) return;
  const uint32_t local = networkInterface == kLoopback ? 0 : networkInterface;
  const std::string lockPath = sSharePath(local, false);
  const std::string resultsPath = sSharePath(local, true);
  const uint64_t askedNs = sWallNs();
  const int turn = sTakeTurn(lockPath);

  std::vector<SharedReply> replies;
  if (turn >= 0 && sReadShared(resultsPath, askedNs, &replies)) {
    // A search that ended while we waited answered for us too.
    Log::log(DEBUG_Network, "discovery: %zu replies of the search that ended meanwhile\n",
             replies.size());
    for (const SharedReply& r : replies)
      if (!cbReply(r.bytes, r.length, r.sender, vpRef)) break;
  } else if (sSearch(local, cbReply, vpRef, &replies) && turn >= 0) {
    sWriteShared(resultsPath, replies);
  }
  if (turn >= 0) close(turn);  // ends the turn
}

bool aDiscovery_ParseIPv4(const char* text, uint32_t* address) {
  if (!text || !address) return false;
  struct in_addr parsed = {};
  if (inet_pton(AF_INET, text, &parsed) != 1) return false;
  *address = parsed.s_addr;
  return true;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t length) {
  if (!buffer || length < INET_ADDRSTRLEN) return 0;
  memset(buffer, 0, length);
  struct in_addr in = {address};
  if (!inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(length))) return 0;
  return strnlen(buffer, length);
}
