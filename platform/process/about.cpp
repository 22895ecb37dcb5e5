/*
 * Answers a command line that consists of --help or --version alone: PrintedAbout tests for each
 * word through OnlyWord, then writes either the caller's help text or the notice from VersionText,
 * and a false return means nothing was printed.
 */
#include "platform/process/about.h"

#include <cstdio>

#ifndef GT_PACKAGE_VERSION
#error "GT_PACKAGE_VERSION names the version of the package"
#endif

namespace process {

std::string VersionText(std::string_view program) {
  // GT_PACKAGE_VERSION must expand to a string literal, since it is joined to the literals around
  // it at compile time.
  return std::string(program) + " (gt-quorvane) " GT_PACKAGE_VERSION
                                "\n"
                                "Copyright (C) 2026 GT Quorvane Maintainers\n"
                                "License MIT: <https://opensource.org/licenses/MIT>.\n"
                                "This is free software: you are free to change and redistribute "
                                "it.\n"
                                "There is NO WARRANTY, to the extent permitted by law.\n";
}

bool OnlyWord(int argc, char** argv, std::string_view word) {
  // The count is tested first, so argv[1] is read only when it exists; "--help x" gives argc 3 and
  // does not match.
  return argc == 2 && argv[1] == word;
}

bool PrintedAbout(int argc, char** argv, std::string_view program, const char* helpText) {
  if (OnlyWord(argc, argv, "--help")) {
    std::fputs(helpText, stdout);
    return true;
  }
  if (OnlyWord(argc, argv, "--version")) {
    std::fputs(VersionText(program).c_str(), stdout);
    return true;
  }
  return false;
}

}  // namespace process
