// Saying why the store directory cannot be used.
#pragma once

#include <string>

class UpdaterDisplayInterface;

// After a message that the store directory could not be made or opened:
// prints, each on a line of its own at error level, what is in the way
// (a file where a folder should be, a missing permission) and that -i
// chooses another store directory.
void _explain_store_directory(UpdaterDisplayInterface& display, const std::string& storeDirectory);
