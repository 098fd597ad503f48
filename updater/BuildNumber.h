// Build numbers as they come from the command line, the store's file names
// and settings ("2000.bird") and the update server's answers.
#pragma once

#include <stdint.h>

#include <string>

// The leading decimal digits of text as a build number ("2000" and
// "2000.bird" give 2000). False, with *value untouched, when text does not
// begin with a digit or the number does not fit in 32 bits.
bool Updater_ParseBuildNumber(const std::string& text, uint32_t* value);
