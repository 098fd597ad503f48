// The process-wide diagnostic log; it is declared in common/aLog.h so that
// common/ reaches it without a platform/ header, and implemented in Log.cpp.
#pragma once

#include "common/aLog.h"
