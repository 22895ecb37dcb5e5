// The glyph helpers that the console's own sources share (charset.cpp,
// screen.cpp, terminal_output.cpp); not part of the module's interface,
// which is console.h.
#pragma once

#include "platform/console/console.h"

#include <string>

namespace console {

// Appends one code page 437 byte as the charset shows it (see Translate).
void Append(std::string& out, unsigned char byte, Charset charset);

inline bool IsBlank(unsigned char byte) {
  return byte == ' ' || byte == 0x00;
}

// The screen's last row that holds a glyph other than a blank; 0 for none.
int LastUsedRow(const Screen& screen);

}  // namespace console
