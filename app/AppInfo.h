// Fixed facts about the application: its name, version line texts and the
// copyright line, plus the default update server (owned by the server client).
#pragma once

#include "updater/server/UpdateServerUrls.h"

// Name shown in the version line and the usage text.
constexpr char kAppName[] = "Updater";
// Version number and release date, shown as "Updater (Version: ...)".
constexpr char kAppVersionText[] = "Version: 2.12.2 Mar 13 2026";
constexpr char kAppCopyright[] = "Copyright (c) 2026 Corvanta. All rights reserved.";
