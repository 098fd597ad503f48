/*
 * Checks the arguments and owns the lifetime of a multicast endpoint, leaving every socket
 * operation to the platform's open, send, receive and close routines. Create makes the record and
 * opens it, Send and Receive check the endpoint and its mode before passing on, and Destroy closes
 * and frees.
 */
#include "common/aMulticast.h"

#include <stdlib.h>

#include "common/aMulticastInternal.h"

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              uint8_t mode) {
  if (mode != aMULTICAST_RECEIVER && mode != aMULTICAST_SENDER) return nullptr;
  aMulticast* endpoint = static_cast<aMulticast*>(calloc(1, sizeof(aMulticast)));
  if (!endpoint) return nullptr;
  // calloc leaves sock at 0, which is a valid descriptor, so -1 tells aMulticast_Close that no
  // socket was opened.
  endpoint->sock = -1;
  endpoint->mode = mode;
  if (!aMulticast_Open(endpoint, interfaceAddress, groupAddress, port)) {
    // A failed open may leave addresses or a socket in the record, and Destroy releases them.
    aMulticast_Destroy(&endpoint);
    return nullptr;
  }
  return endpoint;
}

int32_t aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length) {
  if (!endpoint) return -2;
  if (endpoint->mode != aMULTICAST_SENDER) return -3;
  if (!data && length) return -1;
  return aMulticast_SendTo(endpoint, data, length);
}

int32_t aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t capacity) {
  if (!endpoint) return -2;
  if (endpoint->mode != aMULTICAST_RECEIVER) return -3;
  if (!buffer || !capacity) return -1;
  return aMulticast_ReceiveFrom(endpoint, buffer, capacity);
}

int32_t aMulticast_Destroy(aMulticast** pEndpoint) {
  if (!pEndpoint || !*pEndpoint) return -2;
  aMulticast_Close(*pEndpoint);
  free(*pEndpoint);
  *pEndpoint = nullptr;
  return 0;
}
