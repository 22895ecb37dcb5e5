// What the answer stage's tests share: the caller blocks, a run brought to
// the answer stage, another node that holds a file, the screen's text.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gt_fixture.h"
#include "upgrade/answers.h"
#include "upgrade/caller.h"
#include "upgrade/config.h"

namespace answerstest {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::GtDir;
using gttest::InProcessRun;
using upgrade::AnswerOutcome;

constexpr const char* LogStamp = "05-02-1994 09:07- ";
inline const std::string OldMaster = DosLines({"<< PETER PAN >>", "Old answer", "."});
inline const std::vector<std::string> JohnBlock = {"<< JOHN SMITH >>", "Yes", "Blue", "."};
inline const std::vector<std::string> MaryBlock = {"<< MARY JONES >>", "No", "."};

inline std::vector<std::string> Join(std::vector<std::string> a,
                                     const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// USER.CTL of the standard GT directory with JOHN SMITH's level (record 3) set.
inline std::string UsersWithJohnAt(const std::string& users, char level) {
  std::string changed = users;
  changed[2 * upgrade::UserRecord::Bytes + upgrade::UserRecord::AccessLevelOffset] = level;
  return changed;
}

// A run brought to the answer stage: the command-line words taken apart, the
// configuration read, the caller found (the user file open) and shown.
struct Stage {
  InProcessRun run;
  upgrade::RunContext context;
  upgrade::RunState state;

  Stage(const GtDir& dir, const std::vector<std::string>& words)
      : run(dir), context(run.MakeContext()) {
    state.wordCount = static_cast<int>(words.size());
    state.questionnaire = words[0];
    state.startLevel = words[1];
    state.upgradeLevel = words[2];
    state.option = words[3];
    if (words.size() == 5) {
      state.requiredGiven = true;
      state.requiredAnswers = words[4];
    }
    upgrade::BuildFileNames(context, state);
    upgrade::ReadConfiguration(context, state);
    upgrade::SelectUserFile(context, state);
    upgrade::ReadCallerName(context, state);
    upgrade::FindUserRecord(context, state);
    upgrade::ShowCaller(context, state);
  }
  // False when the stage ended the run.
  bool Judge() {
    try {
      upgrade::JudgeAnswers(context, state);
      return true;
    } catch (const upgrade::RunEnd&) {
      return false;
    }
  }
};

// Another node, holding one file of the GT directory open until released.
// With lockBytes it also locks that many bytes from lockOffset on.
inline std::unique_ptr<gttest::Holder> HoldFile(const GtDir& dir, const std::string& name,
                                                dos::Mode mode, dos::Share share,
                                                std::uint64_t lockOffset = 0,
                                                std::uint64_t lockBytes = 0) {
  const auto env = dir.Env();
  dos::Environment lookup = [env](const std::string& variable) -> std::optional<std::string> {
    auto it = env.find(variable);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return std::make_unique<gttest::Holder>([=](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open("D:\\GT\\" + name, mode, share, lookup));
    if (lockBytes > 0) files.back().Lock(lockOffset, lockBytes);
  });
}

inline bool ScreenShows(const InProcessRun& run, const std::string& text) {
  for (int row = 1; row <= console::Rows; ++row)
    if (run.Row(row).find(text) != std::string::npos) return true;
  return false;
}

}  // namespace answerstest
