/*
 * Copies at most limit bytes of text, writing each byte outside 0x20 to 0x7E as \xNN (a tab
 * becomes \x09), then adds "..." when the text was cut.
 */
#include "updater/ShownText.h"

#include <stdio.h>

std::string ShownText(const std::string& text, size_t limit) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size() && i < limit; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (text.size() > limit) shown += "...";
  return shown;
}
