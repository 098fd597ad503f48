// Socket operations of the multicast endpoint.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/aMulticastInternal.h"
#include "common/aTime.h"

namespace {

// Resolves a numeric IPv4 address (null: any address) and port for UDP.
struct addrinfo* sResolve(const char* host, const char* port) {
  // Numeric-only flags mean no name lookup is made; with a null host, AI_PASSIVE yields the
  // wildcard address. The caller owns the returned list and frees it with freeaddrinfo, as
  // aMulticast_Close does.
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (host ? 0 : AI_PASSIVE);
  struct addrinfo* result = nullptr;
  if (getaddrinfo(host, port, &hints, &result) != 0) return nullptr;
  return result;
}

// The address is in network byte order, and text must hold INET_ADDRSTRLEN bytes.
bool sText(uint32_t address, char* text) {
  struct in_addr in = {address};
  return inet_ntop(AF_INET, &in, text, INET_ADDRSTRLEN) != nullptr;
}

}  // namespace

bool aMulticast_Open(aMulticast* endpoint, uint32_t interfaceAddress, uint32_t groupAddress,
                     uint16_t port) {
  // An interface of 0 falls back to the loopback interface rather than to every interface.
  if (interfaceAddress == 0) interfaceAddress = htonl(INADDR_LOOPBACK);
  char interfaceText[INET_ADDRSTRLEN];
  char groupText[INET_ADDRSTRLEN];
  if (!sText(interfaceAddress, interfaceText) || !sText(groupAddress, groupText)) return false;
  char portText[8];
  snprintf(portText, sizeof(portText), "%u", static_cast<unsigned>(port));

  // A receiver binds the wildcard address on the group's port so that it gets the group's
  // datagrams. A sender binds the interface with port 0, so the system picks a free source port.
  const bool receiver = endpoint->mode == aMULTICAST_RECEIVER;
  endpoint->group = sResolve(groupText, portText);
  endpoint->bindAddress = receiver ? sResolve(nullptr, portText) : sResolve(interfaceText, "0");
  endpoint->interfaceAddress = sResolve(interfaceText, "0");
  // On any failure, whatever was already resolved or opened stays in endpoint, and
  // aMulticast_Close releases it.
  if (!endpoint->group || !endpoint->bindAddress || !endpoint->interfaceAddress) return false;

  endpoint->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (endpoint->sock < 0) return false;
  const int sock = endpoint->sock;
  // No address reuse: binding a port that another socket holds must fail,
  // which is how a held link-server request port is recognised.
  const int off = 0;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off)) != 0) return false;
  if (bind(sock, endpoint->bindAddress->ai_addr, endpoint->bindAddress->ai_addrlen) != 0)
    return false;

  // The same interface address both joins the group and carries outgoing multicast.
  const struct in_addr interface =
      reinterpret_cast<const struct sockaddr_in*>(endpoint->interfaceAddress->ai_addr)->sin_addr;
  struct ip_mreq membership = {};
  membership.imr_multiaddr =
      reinterpret_cast<const struct sockaddr_in*>(endpoint->group->ai_addr)->sin_addr;
  membership.imr_interface = interface;
  // A TTL of 1 keeps datagrams on the local network, and a loop of 1 lets receivers on this host
  // see this host's own sends.
  const unsigned char ttl = 1;
  const unsigned char loop = 1;
  // The millisecond constant is split into seconds and microseconds; for example, 2500 ms gives
  // {2, 500000}.
  const struct timeval timeout = {aMULTICAST_RECEIVE_TIMEOUT_MS / 1000,
                                  (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000};
  return setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0 &&
         setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) == 0 &&
         setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
         setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0 &&
         setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
}

int32_t aMulticast_SendTo(aMulticast* endpoint, const uint8_t* data, size_t length) {
  // The length is capped because the result is an int32_t byte count.
  if (endpoint->sock < 0 || !endpoint->group || length > INT32_MAX) return -1;
  const ssize_t sent = sendto(endpoint->sock, data, length, 0, endpoint->group->ai_addr,
                              endpoint->group->ai_addrlen);
  return sent < 0 ? -1 : static_cast<int32_t>(sent);
}

int32_t aMulticast_ReceiveFrom(aMulticast* endpoint, uint8_t* buffer, size_t capacity) {
  if (endpoint->sock < 0) return -1;
  // Clamping keeps any received count representable in the int32_t result.
  if (capacity > INT32_MAX) capacity = INT32_MAX;
  // A deadline of its own, so that interrupted waits do not restart the
  // time-out.
  const uint64_t deadline = aTime_GetMSTicks() + aMULTICAST_RECEIVE_TIMEOUT_MS;
  for (;;) {
    const uint64_t now = aTime_GetMSTicks();
    if (now >= deadline) return -1;
    struct pollfd waiting = {endpoint->sock, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    // A result of 0 is the deadline passing with no datagram; any other poll error ends the wait.
    if (ready <= 0) return -1;
    struct sockaddr_in sender = {};
    socklen_t senderLength = sizeof(sender);
    // MSG_DONTWAIT keeps this from blocking if the datagram poll reported is gone by now. The
    // sender's address is read but not used.
    const ssize_t n = recvfrom(endpoint->sock, buffer, capacity, MSG_DONTWAIT,
                               reinterpret_cast<struct sockaddr*>(&sender), &senderLength);
    if (n >= 0) return static_cast<int32_t>(n);
    // An interrupted or empty read goes back to poll with the time left before the same deadline.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

// Each handle is reset after release, so a second call does nothing.
void aMulticast_Close(aMulticast* endpoint) {
  if (endpoint->sock >= 0) close(endpoint->sock);
  endpoint->sock = -1;
  if (endpoint->group) freeaddrinfo(endpoint->group);
  if (endpoint->bindAddress) freeaddrinfo(endpoint->bindAddress);
  if (endpoint->interfaceAddress) freeaddrinfo(endpoint->interfaceAddress);
  endpoint->group = endpoint->bindAddress = endpoint->interfaceAddress = nullptr;
}
