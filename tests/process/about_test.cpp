// --help and --version of quorvane, linedrop and gtview, in the usual form:
// on standard output, exit status 0, nothing on standard error. Any other
// single word keeps what the program did before: quorvane's usage screen,
// linedrop's silence.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/gt_fixture.h"

namespace {

using Env = std::map<std::string, std::string>;

// Every run of linedrop names the line of all four ports.
const Env NoPorts = {{"LINEDROP_COM1", "none"},
                     {"LINEDROP_COM2", "none"},
                     {"LINEDROP_COM3", "none"},
                     {"LINEDROP_COM4", "none"}};

// The version of the package, from the first line of the changelog:
// "gt-quorvane (2.0.0) unstable; urgency=medium".
std::string ChangelogVersion() {
  std::ifstream in(std::string(GT_SOURCE_DIR) + "/CHANGELOG");
  std::string line;
  std::getline(in, line);
  const std::size_t open = line.find('('), close = line.find(')');
  return open == std::string::npos || close == std::string::npos
             ? std::string()
             : line.substr(open + 1, close - open - 1);
}

TEST(HelpAndVersion, UsualFormForEachProgram) {
  const std::string version = ChangelogVersion();
  ASSERT_FALSE(version.empty());
  struct Case {
    std::string program;
    std::string usage;  // the first line of --help
  };
  const Case cases[] = {
      {"quorvane", "Usage: quorvane N START UPGRADE OPTION [REQUIRED]"},
      {"linedrop", "Usage: linedrop PORT"},
      {"gtview", "usage: gtview users <USER.CTL>"},
      {"gtdoor", "Usage: gtdoor serve [CONFIG]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const gttest::ProgramResult help = gttest::RunProgram(c.program, {"--help"}, NoPorts);
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.err, "");
    // The usage is the very first line: no empty line before it.
    EXPECT_EQ(help.out.substr(0, c.usage.size() + 1), c.usage + "\n");
    EXPECT_NE(help.out.find("      --help     display this help and exit\n"), std::string::npos);
    EXPECT_NE(help.out.find("      --version  output version information and exit\n"),
              std::string::npos);

    const gttest::ProgramResult shown = gttest::RunProgram(c.program, {"--version"}, NoPorts);
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, c.program + " (gt-quorvane) " + version +
                             "\n"
                             "Copyright (C) 2026 GT Quorvane Maintainers\n"
                             "License MIT: <https://opensource.org/licenses/MIT>.\n"
                             "This is free software: you are free to change and redistribute "
                             "it.\n"
                             "There is NO WARRANTY, to the extent permitted by law.\n");
  }
}

TEST(HelpAndVersion, OtherWordsKeepWhatTheyDid) {
  const std::vector<std::vector<std::string>> lines = {
      {"--HELP"}, {"-h"}, {"help"}, {"--versions"}, {"--help", "--version"}, {"--version", "1"}};
  for (const std::vector<std::string>& words : lines) {
    SCOPED_TRACE(words[0] + (words.size() > 1 ? " " + words[1] : ""));
    const gttest::ProgramResult quorvane = gttest::RunProgram("quorvane", words, {});
    EXPECT_EQ(quorvane.exitStatus, 0);
    EXPECT_EQ(quorvane.err, "");
    EXPECT_NE(quorvane.out.find("Invalid # of command line arguments.  At least 4 are required."),
              std::string::npos)
        << quorvane.out;
    EXPECT_EQ(quorvane.out.find("--help"), std::string::npos);

    const gttest::ProgramResult linedrop = gttest::RunProgram("linedrop", words, NoPorts);
    EXPECT_EQ(linedrop.exitStatus, 0);
    EXPECT_EQ(linedrop.out, "");
    EXPECT_EQ(linedrop.err, "");
  }
}

}  // namespace
