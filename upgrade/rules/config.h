// The rules of the configuration stage, without the screen or the stops: the
// file names formed from the questionnaire word, the nine lines of
// QUORVANE.CNF, the refused host versions, the user file and the message-base
// lines.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos.h"
#include "upgrade/rules/run_state.h"

namespace upgrade {

// The files of questionnaire N in the GT directory: the answer file
// ANSWER<N>.BBS, its master file ANSWER<N>.SAV, the message templates
// ACCESS<N>.ALL, .SOM and .NON (by the outcome) and .PUB (the announcement),
// and the side files of the answer stage: the move journal ANSWER<N>.JNL, the
// answer file under its side name while it is taken away, ANSWER<N>.MOV, and
// the answer file being rewritten, ANSWER<N>.NEW.
enum class QuestionnaireFile {
  Answers,
  AnswerArchive,
  AllTemplate,
  SomeTemplate,
  NoneTemplate,
  AnnouncementTemplate,
  MoveJournal,
  MovedAnswers,
  RewrittenAnswers
};
// True when the questionnaire word can stand inside a DOS file name in the GT
// directory: no "\" or "/", no ":", no "..", no control byte (0 to 31, 127).
bool IsFileNamePart(std::string_view word);
// gtPath (ending in "\") followed by the file's name for questionnaire N.
std::string QuestionnaireFilePath(const std::string& gtPath, std::string_view questionnaire,
                                  QuestionnaireFile file);

// Where a stopped move that no rule can finish is set aside, so that the
// board goes on: ANSWER<N>.J00 to .J99 for the journal and .M00 to .M99 for
// the moved file, the same number for both (file is MoveJournal or
// MovedAnswers, number 0 to 99).
std::string SetAsidePath(const std::string& gtPath, std::string_view questionnaire,
                         QuestionnaireFile file, int number);
inline constexpr int SetAsideNumbers = 100;
// Whether a file name (any letter case) is one of questionnaire's set-aside
// names.
bool IsSetAsideName(std::string_view name, std::string_view questionnaire);

// Appends "\" when the text does not already end in one.
std::string WithBackslash(std::string text);

// Taking QUORVANE.CNF.
inline constexpr int ConfigurationLines = 9;
using ConfigurationText = std::array<std::string, ConfigurationLines>;
// gtPath from GTPATH's value (not empty) and every path formed in it but the
// user file's.
void FormFileNames(RunState& run, std::string_view gtPathValue);
// Lines 3 to 9 of QUORVANE.CNF into their fields, as they stand.
void TakeConfiguration(RunState& run, const ConfigurationText& lines);
// The host versions that stop the run: "14", "19" and "20".
bool RefusedHostVersion(std::string_view hostVersion);
// LAN mode from line 6 and the user file's path.
void ChooseUserFile(RunState& run);
// True when line 3, 4 or 5 is empty; otherwise each gets its trailing "\".
bool MessageBaseLineEmpty(const RunState& run);
void AddBaseBackslashes(RunState& run);
// The directories that QUORVANE.CNF names for a run: the three message
// bases and, in LAN mode, the user file's directory. Each must lie inside
// the trees that the environment sets (dos::TreeRefusal); none is one.
std::vector<std::string> ConfiguredDirectories(const RunState& run);

// A path as one word for a shell: as it stands when no character of it means
// something to the shell, else in single quotes ('D:\GT').
std::string ShellWord(std::string_view path);

// For a GT directory without QUORVANE.CNF: the directories beside it that
// hold one, each as GTPATH would name it (the directories in it, in byte
// order, then the one above it; at most NearbyDirectoriesLooked are looked
// at). A directory that cannot be read gives none.
inline constexpr std::size_t NearbyDirectoriesLooked = 512;
std::vector<std::string> NearbyConfigurationDirs(std::string_view gtPath,
                                                 const dos::Environment& env);

// Why a run stops on a missing QUORVANE.CNF, for standard error: the file as
// a line spells it (process::OneSpelling) and where it is on this machine,
// and the fix: the directory beside that holds one, or the command that
// writes a starting one.
std::string MissingConfigurationCause(const RunState& run, const dos::Environment& env);

}  // namespace upgrade
