// Kept for the tests that still include this path: the temporary folder is
// tests/support/temp_dir.h.
#pragma once

#include "tests/support/temp_dir.h"

using testsupport::TempDir;
