// Why a BIRD file cannot be used, in words for the user: the lines printed
// after a message that a load failed, each naming the file and, where there
// is one, the next step.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "updater/BirdFile.h"

// Loads bird from path. Returns the lines that say why the file cannot be
// loaded (missing, a directory, unreadable, empty, not a BIRD file, damaged),
// or no line when it loaded.
std::vector<std::string> BirdFile_Open(BirdFile& bird, const std::string& path);

// The lines for a BIRD file named with -f that failed to load.
std::vector<std::string> BirdFile_LoadReason(const std::string& path);

// The lines for a stored build that failed to load: not stored (and how to
// fetch it), or the stored file's own problem (and how to fetch it again).
std::vector<std::string> BirdFile_StoredBuildReason(const std::string& storeDirectory, uint32_t serial,
                                                    uint32_t build);

// What follows "Failed to load bird file" in a firmware update: the reason
// for the file given with -f when birdFile is not empty, else for the
// stored build.
std::vector<std::string> BirdFile_UpdateReason(const std::string& birdFile, const std::string& storeDirectory,
                                               uint32_t serial, uint32_t build);
