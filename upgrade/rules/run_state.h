// The record of one quorvane run, created before anything else and filled
// stage by stage. Text fields are byte strings in code page 437.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gtfiles/user_record.h"
#include "platform/dos/dos.h"
#include "upgrade/rules/msgbase.h"

namespace upgrade {

inline constexpr const char* ProgramName = "Quorvane";
inline constexpr const char* VersionText = "v2.00";
inline constexpr const char* BannerText = "Quorvane v2.00 of 5/22/1994.";

using gtfiles::UserRecord;

enum class AnswerOutcome { OutcomeNone, OutcomeSome, OutcomeAll };
using AnswerOutcome::OutcomeAll;
using AnswerOutcome::OutcomeNone;
using AnswerOutcome::OutcomeSome;

inline constexpr std::size_t AnswerLinesKept = 100;
// The command line needs the questionnaire, both levels and the option; a
// fifth word gives the number of answers required.
inline constexpr int LeastWords = 4;
inline constexpr int RequiredWords = 5;

// The settings of the message-base writer (the host version, LAN mode and the
// weekday code) are the base of the record, so the writer is handed only them.
struct RunState : BaseSettings {
  // Command line.
  std::string questionnaire;
  std::string startLevel;
  std::string upgradeLevel;
  std::string option;
  std::string requiredAnswers;
  bool requiredGiven = false;
  int wordCount = 0;

  // Configuration and file locations.
  std::string gtPath;
  std::string configFile;
  std::string hostConfigFile;
  std::string dropFile;
  std::string trackFile;
  std::string answerFile;
  std::string answerArchive;
  std::string userFile;
  std::string publicBaseDir;
  std::string userBaseDir;
  std::string sysopBaseDir;
  std::string lanSwitch;
  std::string lanUserDir;
  std::string sysopName;

  // The caller.
  bool quickIndexActive = false;
  std::int64_t quickIndexRecord = 0;
  std::string firstName;
  std::string lastName;
  std::string fullName;
  std::string city;
  std::int64_t userRecordNumber = 0;
  UserRecord userRecord;

  // The answers.
  std::optional<AnswerOutcome> outcome;
  std::string templatePath;
  std::vector<std::string> answerLines;
  // The caller's block as the judging read it when only some answers were
  // found: the answer file's identity (device and file number), where the
  // header line begins and every byte of the block. Only exactly this block
  // is removed.
  struct JudgedBlock {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
    std::string bytes;
  };
  JudgedBlock judgedBlock;
  // The new level is in the user file (written, if perhaps not yet synced).
  bool levelWritten = false;

  // The user file stays open from the record search until the level is
  // written or the answer stage closes all files.
  dos::File userFileHandle;

  void CloseAllFiles() { userFileHandle.Close(); }
};

}  // namespace upgrade
