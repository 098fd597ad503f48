// SHA-256 of a byte range, as 64 lower-case hexadecimal digits. Used to
// record which image an interrupted update was writing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

std::string Sha256_Hex(const uint8_t* data, size_t length);
