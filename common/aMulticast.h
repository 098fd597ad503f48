// Multicast endpoint: one UDP socket joined to an IPv4 multicast group on one
// interface, either receiving on the group's port or sending to it. Datagrams
// stay on the local segment (time-to-live 1) and are looped back to this host.
//
// Addresses are IPv4 in network byte order (as linkSpec.ip_address).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define aMULTICAST_RECEIVER 0
#define aMULTICAST_SENDER 1
// How long aMulticast_Receive waits for a datagram.
#define aMULTICAST_RECEIVE_TIMEOUT_MS 1000

typedef struct aMulticast aMulticast;

// A new endpoint, or null. interfaceAddress 0 or 127.0.0.1 means the loopback
// interface. A receiver binds port on every address, without address reuse, so
// it fails while another socket holds the port; a sender binds the interface
// with a port of the system's choice and sends to the group's port. The caller
// destroys it with aMulticast_Destroy.
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              uint8_t mode);

// Sends length bytes to the group. The number of bytes sent; -2 for a null
// endpoint, -3 for a receiver, -1 on failure.
int32_t aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length);

// Waits up to aMULTICAST_RECEIVE_TIMEOUT_MS for one datagram and stores at most
// capacity bytes of it. The number of bytes stored; -2 for a null endpoint,
// -3 for a sender, -1 on failure or time-out.
int32_t aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t capacity);

// Closes the socket, frees the endpoint and sets *pEndpoint to null. 0, or -2
// when there is no endpoint.
int32_t aMulticast_Destroy(aMulticast** pEndpoint);

#ifdef __cplusplus
}
#endif
