// The record of one quorvane run, created before anything else and filled
// stage by stage. Text fields are byte strings in code page 437.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace upgrade {

inline constexpr const char* ProgramName = "Quorvane";
inline constexpr const char* VersionText = "v2.00";
inline constexpr const char* BannerText = "Quorvane v2.00 of 5/22/1994.";

// One 176-byte record of USER.CTL, kept as the bytes read from the file; only
// the access level byte is ever changed.
struct UserRecord {
  static constexpr std::size_t Bytes = 176;
  static constexpr std::size_t StatusOffset = 0;
  static constexpr std::size_t UserNameOffset = 1;
  static constexpr std::size_t UserNameBytes = 30;
  static constexpr std::size_t Reserved1Offset = 31;
  static constexpr std::size_t CityOffset = 71;
  static constexpr std::size_t CityBytes = 31;
  static constexpr std::size_t Reserved2Offset = 102;
  static constexpr std::size_t Reserved3Offset = 113;
  static constexpr std::size_t AccessLevelOffset = 134;
  static constexpr std::size_t Reserved4Offset = 135;
  static_assert(Reserved4Offset + 41 == Bytes);
  static_assert(AccessLevelOffset + 1 == Reserved4Offset);
  static_assert(CityOffset + CityBytes == Reserved2Offset);
  static_assert(UserNameOffset + UserNameBytes == Reserved1Offset);

  std::array<unsigned char, Bytes> bytes{};

  unsigned char status() const { return bytes[StatusOffset]; }
  std::string userName() const {
    return std::string(reinterpret_cast<const char*>(&bytes[UserNameOffset]), UserNameBytes);
  }
  std::string cityField() const {
    return std::string(reinterpret_cast<const char*>(&bytes[CityOffset]), CityBytes);
  }
  char accessLevel() const { return static_cast<char>(bytes[AccessLevelOffset]); }
  void setAccessLevel(char level) { bytes[AccessLevelOffset] = static_cast<unsigned char>(level); }
};
static_assert(sizeof(UserRecord::bytes) == UserRecord::Bytes);

enum class AnswerOutcome { OutcomeNone, OutcomeSome, OutcomeAll };
using AnswerOutcome::OutcomeAll;
using AnswerOutcome::OutcomeNone;
using AnswerOutcome::OutcomeSome;

inline constexpr std::size_t AnswerLinesKept = 100;

struct RunState {
  // Command line.
  std::string questionnaire;
  std::string startLevel;
  std::string upgradeLevel;
  std::string option;
  std::string requiredAnswers;
  bool requiredGiven = false;
  int wordCount = 0;
  int weekdayCode = 0;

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
  std::string hostVersion;
  bool lanMode = false;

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

  // The user file stays open from the record search until the level is
  // written or the answer stage closes all files.
  dos::File userFileHandle;

  void CloseAllFiles() { userFileHandle.Close(); }
};

}  // namespace upgrade
