// The one line that says where a failed rescue left the module, shared by
// every chip family: "Rescue stopped at <phase>: <cause>. <next>".
#pragma once

#include <string>

// The prefix every such line starts with.
extern const char* const kRecoveryStopPrefix;

// When no boot loader answered at all.
extern const char* const kRecoveryNextNoBootLoader;

std::string Recovery_StopLine(const char* phase, const std::string& cause, const char* next);
