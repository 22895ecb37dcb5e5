// The GT home directory, the file paths formed in it, QUORVANE.CNF, the host
// version gate, LAN mode and the three message-base directories.
#pragma once

#include <string>
#include <string_view>

#include "upgrade/run_state.h"
#include "upgrade/step.h"

namespace upgrade {

// Reads GTPATH and forms every path but the user file's; stops the run when
// GTPATH is missing or empty.
void BuildFileNames(Platform& p, RunState& run);
// Requires QUORVANE.CNF and reads its nine lines.
void ReadConfiguration(Platform& p, RunState& run);
// Requires GT.CNF; stops on host version "14", "19" or "20".
void CheckHostVersion(Platform& p, RunState& run);
// LAN mode from configuration line 6, and the user file's path.
void SelectUserFile(Platform& p, RunState& run);
// Stops when a message-base line is empty; gives each a trailing "\".
void CheckMessageBases(Platform& p, RunState& run);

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
// gtPath (ending in "\") followed by the file's name for questionnaire N.
std::string QuestionnaireFilePath(const std::string& gtPath, std::string_view questionnaire,
                                  QuestionnaireFile file);

// Appends "\" when the text does not already end in one.
std::string WithBackslash(std::string text);

}  // namespace upgrade
