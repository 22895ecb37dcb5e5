// What the tests of gtview check share: a GT directory in which every item
// is ok, and the lines of a check that are not.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/gt_fixture.h"

namespace gtcheck {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::WriteBytes;
using Env = std::map<std::string, std::string>;

// A GT directory ready for "quorvane 5 A B 3" in which every item is ok: the
// fixture's files, answers and the three outcome templates of questionnaire
// 5.
struct CheckDir : gttest::AnsweredGtDir {
  CheckDir() {
    for (const char* ext : {"NON", "SOM", "ALL"})
      WriteBytes(dir / (std::string("ACCESS5.") + ext), DosLines({"Sysop Sam", "Hello", "Hi"}));
  }
  ~CheckDir() { std::filesystem::remove_all(Outside(t)); }
  CheckDir(const CheckDir&) = delete;
  CheckDir& operator=(const CheckDir&) = delete;
  // A folder beside the test's, which no drive maps: outside the trees.
  static std::string Outside(const std::string& t) { return t + "-OUT"; }
  gttest::ProgramResult Check(const std::vector<std::string>& words = {"check", "5"}) const {
    return gttest::RunProgram("gtview", words, env);
  }
};

// The lines that are not "ok".
inline std::vector<std::string> Complaints(const gttest::ProgramResult& result) {
  std::vector<std::string> lines;
  for (const std::string& row : result.rows)
    if (row.rfind("ok   ", 0) != 0) lines.push_back(row);
  return lines;
}

}  // namespace gtcheck
