// Text that came from a server or a file, made safe to print on a terminal.
#pragma once

#include <stddef.h>

#include <string>

// The text with every byte that is not printable ASCII (control characters
// such as ESC, DEL, and bytes from 0x80 up) written as \xNN, so that no
// escape sequence reaches the terminal. Texts longer than `limit` bytes are
// cut there and end in "...".
std::string ShownText(const std::string& text, size_t limit = std::string::npos);
