// Bytes of outside origin (a path from QUORVANE.CNF or the environment, a
// file's name, a command-line word) made safe for a line on a terminal or on
// standard error: nothing in the result can be taken by a terminal as a
// control. The one routine that every program uses for such lines.
#pragma once

#include <string>
#include <string_view>

namespace process {

// The bytes as text: each C0 control (0x00 to 0x1F), DEL (0x7F), C1 control
// byte (0x80 to 0x9F) and every byte that is not part of well-formed UTF-8 is
// written as \xNN (upper-case hexadecimal); a well-formed UTF-8 sequence of a
// C1 control (U+0080 to U+009F) or of a bidirectional control (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as \uNNNN. Everything
// else, printable ASCII and other UTF-8 text, the backslashes of DOS paths
// included, stands as it is.
std::string Printable(std::string_view bytes);

// A line that names paths, with one spelling for each: in a path of this
// machine (a word that begins with "/", at the start of the line or after a
// blank, a quote, "(" or "="), every "\" is written "/", so that a name the
// DOS rules form from a Linux GTPATH (/srv/bbs/GT + "\" + GTUSER.BBS) reads
// /srv/bbs/GT/GTUSER.BBS, as the DOS layer takes it; a DOS path
// (D:\GT\USER.CTL) stands as it is.
std::string OneSpelling(std::string_view line);

}  // namespace process
