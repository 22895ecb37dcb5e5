// What the three programs print for --help and --version, in the usual GNU
// form: the version lines are one text for all of them.
#pragma once

#include <string>
#include <string_view>

namespace process {

// "quorvane (gt-quorvane) 2.0.0", the copyright, the licence and the
// warranty, each line ended by "\n".
std::string VersionText(std::string_view program);

// True when the command line is exactly the one word: "--help" or
// "--version" alone.
bool OnlyWord(int argc, char** argv, std::string_view word);

// Prints helpText for "--help" alone and VersionText(program) for
// "--version" alone, on standard output; true when it printed either, and
// the program then ends with status 0.
bool PrintedAbout(int argc, char** argv, std::string_view program, const char* helpText);

}  // namespace process
