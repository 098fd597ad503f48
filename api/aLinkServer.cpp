/*
 * Link servers are unavailable here: each call logs one line and returns 0.
 */
#include "api/aLinkServer.h"

#include "platform/unix/Log.h"

int32_t aLink_CreateServer(int32_t linkId, uint16_t*, uint32_t*, bool) {
  Log::log(DEBUG_Network, "LINK: link %d: link servers are not available in this tool\n", linkId);
  return 0;
}
