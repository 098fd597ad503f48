// File helpers of the store: replacing a file in one step.
#pragma once

#include <stddef.h>

#include <string>

#include "common/aError.h"

// Replaces the file at `path` with `length` bytes of `data`, never leaving a
// half-written file behind: the bytes go to an unnamed temporary file in the
// same directory, which is flushed to the device, given a hidden name
// (beginning with ".", so store listings pass over it) and at once renamed
// over the target; a process killed while writing leaves nothing. Where
// unnamed files are not supported the temporary file is named from the
// start, and leftovers of processes that no longer run are removed at the
// next replacement in that directory. On any failure the temporary file is
// removed and the previous file, if any, is untouched.
// Returns aErrNone, aErrParam (null path, or null data with a non-zero
// length), aErrNotFound (the temporary file cannot be created, e.g. the
// directory is missing) or aErrWrite (writing, flushing or renaming failed).
// `error` receives the system error number of the failure when not null.
aErr path_ReplaceFile(const char* path, const void* data, size_t length, int* error = nullptr);

// The directory part of a path (text before the last "/"), "." when none.
std::string path_Directory(const std::string& path);
// The part of a path after its last "/" (the whole path when none).
std::string path_FileName(const std::string& path);

// Why the directory at `path` cannot be created or written to, as text
// naming the path that is in the way ("/x/y is not a directory",
// "cannot create /x/y: Permission denied"); empty when nothing is found
// wrong. Only looks: nothing is created.
std::string path_DirectoryProblem(const std::string& path);
