// Link servers (a broker through which several processes share one module's
// link) are not part of this tool. The call exists so that the device API's
// connect path reads as it does where a server is available; here it always
// fails, with a line in the diagnostic log.
#pragma once

#include <cstdint>

// Would put device link linkId behind a local link server and return the
// server's client link. Always returns 0 (no server); *assignedPort and
// *networkInterface are left unchanged.
int32_t aLink_CreateServer(int32_t linkId, uint16_t* assignedPort, uint32_t* networkInterface,
                           bool localOnly);
