// The multicast endpoint record and the socket operations the platform layer
// supplies for it (platform/unix/unix_multicast.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/aMulticast.h"

struct addrinfo;

struct aMulticast {
  struct addrinfo* group;             // group address and port
  struct addrinfo* bindAddress;       // receiver: any address and the port; sender: interface, port 0
  struct addrinfo* interfaceAddress;  // the interface, port 0
  int32_t sock;                       // -1 until opened
  uint8_t mode;                       // aMULTICAST_RECEIVER or aMULTICAST_SENDER
};

// Resolves the three addresses and opens, binds and configures the socket.
// false on any failure; what was made stays in the record for aMulticast_Close.
bool aMulticast_Open(aMulticast* endpoint, uint32_t interfaceAddress, uint32_t groupAddress,
                     uint16_t port);
// One datagram to the group; bytes sent or -1.
int32_t aMulticast_SendTo(aMulticast* endpoint, const uint8_t* data, size_t length);
// One datagram within the receive time-out; bytes stored or -1.
int32_t aMulticast_ReceiveFrom(aMulticast* endpoint, uint8_t* buffer, size_t capacity);
// Closes the socket and frees the addresses.
void aMulticast_Close(aMulticast* endpoint);
