#include "upgrade/answers.h"

#include <string>
#include <string_view>

#include "upgrade/caller.h"
#include "upgrade/display.h"
#include "upgrade/locations.h"
#include "upgrade/log_files.h"
#include "upgrade/logs.h"
#include "upgrade/rules/config.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

// The most of a caller's block that the removal keeps to compare (outcome
// some): within the run's memory bound, far above any questionnaire.
constexpr std::uint64_t JudgedBlockLimitBytes = std::uint64_t{16} << 20;

namespace at = location::answers;

constexpr const char* MovingText = "Moving answers into the Master file.";
// The answer file is read in pieces that stay in the processor's cache
// between the read and the look for the caller's header.
constexpr std::size_t AnswerBufferBytes = 256 * 1024;

// In LAN mode other nodes and the host may read and write the answer and
// master files while this run has them open.
dos::Share AnswerShare(const RunState& run) {
  return run.lanMode ? dos::Share::DenyNone : dos::Share::Compatibility;
}

std::string TemplatePath(const RunState& run, QuestionnaireFile file) {
  return QuestionnaireFilePath(run.gtPath, run.questionnaire, file);
}

void PrintAt(RunContext& context, const Place& place, std::string_view text) {
  if (!context.screen.Locate(place.row, place.column))
    throw Failure(process::code::IllegalFunctionCall);
  context.screen.Print(text);
}

std::string NoAnswersText(const RunState& run) {
  return "No answers found to Q# " + run.questionnaire;
}

std::string NoAnswersLogText(const RunState& run) {
  return run.fullName + " failed to answer Q #" + run.questionnaire + ".";
}

// The answer file and the master file as the answers are judged.
struct AnswerFiles {
  dos::File answers;
  dos::File master;
  void Close() {
    answers.Close();
    master.Close();
  }
};

// Opens the answer file for reading and the master file for appending (the
// master file is created when missing); a retry starts again from closed files.
// tested is the open of the answer file's test, when it made the open that
// this one would (the compatibility mode): the first try reads by it.
void OpenAnswerFiles(RunContext& context, const RunState& run, AnswerFiles& files, int location,
                     dos::File& tested) {
  Step(context, location, [&] {
    files.Close();
    // A master file that another node holds is waited for with neither file
    // open, so the answer file stays free for that node meanwhile.
    try {
      files.answers = tested.IsOpen() ? std::move(tested)
                                      : dos::File::Open(run.answerFile, dos::Mode::Input,
                                                        AnswerShare(run), context.env);
      files.master =
          dos::File::Open(run.answerArchive, dos::Mode::Append, AnswerShare(run), context.env);
    } catch (...) {
      files.Close();
      throw;
    }
  });
}

void CloseAllFiles(RunState& run, AnswerFiles& files) {
  files.Close();
  run.CloseAllFiles();
}

// The next line of the answer file, read in place; past the end is failure 62.
void ReadView(dos::TextReader& reader, std::string_view& line) {
  if (!reader.NextView(line)) throw Failure(process::code::InputPastEnd);
}

// Reads lines until the caller's header; false when the file ends first.
bool FindHeader(RunContext& context, dos::TextReader& reader, const std::string& header) {
  // The end test, the reads and the comparisons are one step: a retry after
  // a lock goes on from the line where the read stopped.
  return Step(context, at::HeaderSearch, [&] { return reader.SkipPast(header); });
}

// Reads the caller's answers after the header by the rule that the number of
// command-line words selects; false when an answer was left empty. A file that
// ends inside the block is failure 62 of the read.
bool ReadAnswerBlock(RunContext& context, RunState& run, dos::TextReader& reader) {
  bool complete = true;
  std::string_view line;
  auto markEmpty = [&] {
    complete = false;
    run.templatePath = TemplatePath(run, QuestionnaireFile::SomeTemplate);
  };
  if (run.wordCount == LeastWords) {
    // Up to and including the "." line.
    for (;;) {
      Step(context, at::FourWordsRead, [&] { ReadView(reader, line); });
      Step(context, at::FourWordsEmpty, [&] {
        if (line.empty()) markEmpty();
      });
      if (Step(context, at::FourWordsEnd, [&] { return line == "."; })) break;
    }
  } else if (run.wordCount == RequiredWords) {
    // Exactly the required number of lines; "." is an ordinary answer here.
    double required =
        Step(context, at::RequiredCount, [&] { return LeadingValue(run.requiredAnswers); });
    for (double number = 1; number <= required; number += 1) {
      Step(context, at::RequiredRead, [&] { ReadView(reader, line); });
      Step(context, at::RequiredEmpty, [&] {
        if (line.empty()) markEmpty();
      });
    }
  }
  // Six or more words: nothing is read and the answers count as complete.
  return complete;
}

// Where the caller's block ends when its answers were counted (they end at
// answersEnd): before the next line that is a block's header, or at the end
// of the text. A last line that has no line end yet may be the start of a
// header that its writer has not finished: it is left alone.
std::uint64_t BlockEnd(dos::File& answers, dos::TextReader& reader, std::uint64_t answersEnd) {
  // A retry of the step reads again from the same place.
  reader.Seek(answersEnd);
  std::uint64_t end = answersEnd;
  std::string_view line;
  while (reader.NextView(line)) {
    if (IsBlockHeader(line)) return reader.LineStart();
    const std::uint64_t lineStart = reader.LineStart();
    end = reader.Offset();
    char last = 0;
    if (answers.ReadAt(end - 1, &last, 1) != 1) throw Failure(process::code::InputPastEnd);
    if (last != '\n' && last != '\r') return lineStart;
  }
  return end;
}

// The activity-log line of an upgrade when a later step ended the run: in the
// activity log, or, when that cannot be written, in the error log. Nothing
// more is shown or trapped: the run is ending already.
void RecordUpgrade(RunContext& context, const std::string& upgraded) {
  try {
    AppendActivityLog(context, upgraded);
    return;
  } catch (...) {
  }
  try {
    AppendErrorLog(context, upgraded);
  } catch (...) {
  }
}

void UpgradeCaller(RunContext& context, RunState& run, AnswerFiles& files) {
  const std::string& n = run.questionnaire;
  const std::string upgraded = run.fullName + " upgraded to level " + run.upgradeLevel + ".";
  bool logged = false;
  try {
    // The level is written before the answers are archived.
    WriteAccessLevel(context, run, run.upgradeLevel);
    Step(context, at::Accepted, [&] {
      context.screen.SetColor(layout::Accepted.color);
      PrintAt(context, layout::Accepted, "<<< Request Accepted >>>");
    });
    Step(context, at::AllAnswered, [&] {
      context.screen.SetColor(layout::Outcome.color);
      PrintAt(context, layout::Outcome, "All of Q# " + n + " was answered.");
    });
    Step(context, at::Upgrading, [&] {
      PrintAt(context, layout::Action,
              "Upgrading " + run.fullName + " to '" + run.upgradeLevel + "'.");
    });
    Step(context, at::UpgradeClose, [&] { files.Close(); });
    Step(context, at::UpgradeMoving, [&] { PrintAt(context, layout::Moving, MovingText); });
    ArchiveAnswers(context, run, at::UpgradeArchive);
    Step(context, at::UpgradeTemplate,
         [&] { run.templatePath = TemplatePath(run, QuestionnaireFile::AllTemplate); });
    LogActivity(context, upgraded, at::UpgradeLog);
    logged = true;
  } catch (const RunEnd&) {
    // A level written (if perhaps not synced, when the sync failed) is on
    // record although the run ends before its log line: in the activity log
    // or else in the error log, beside the failure that ended it.
    if (run.levelWritten && !logged) RecordUpgrade(context, upgraded);
    throw;
  }
  Step(context, at::UpgradeLogClose, [&] { CloseAllFiles(run, files); });
}

void KeepLevel(RunContext& context, RunState& run, AnswerFiles& files) {
  const std::string& n = run.questionnaire;
  Step(context, at::KeepAnswered, [&] {
    context.screen.SetColor(layout::Outcome.color);
    PrintAt(context, layout::Outcome,
            run.requiredGiven ? "Req # of answers found to Q#" + n + "."
                              : "All of Q#" + n + " was answered.");
  });
  Step(context, at::KeepIdentical, [&] {
    PrintAt(context, layout::Action, "Levels identical - No adjustment.");
    PrintAt(context, layout::Moving, MovingText);
  });
  Step(context, at::KeepClose, [&] { CloseAllFiles(run, files); });
  ArchiveAnswers(context, run, at::KeepArchive);
  Step(context, at::KeepOption, [&] {
    if (LeadingValue(run.option) == 3) run.option = "2";
    if (LeadingValue(run.option) == 5) run.option = "1";
  });
  Step(context, at::KeepFinishClose, [&] { CloseAllFiles(run, files); });
  Step(context, at::KeepTemplate,
       [&] { run.templatePath = TemplatePath(run, QuestionnaireFile::AllTemplate); });
  LogActivity(context, run.fullName + " answered Q #" + n + ".  NO ACCESS ADJUSTMENT", at::KeepLog);
}

}  // namespace

void JudgeAnswers(RunContext& context, RunState& run) {
  const std::string& n = run.questionnaire;

  SettleAnswerFiles(context, run);
  // Outside LAN mode the test opens the answer file as the judging reads it.
  dos::File tested;
  dos::File* keep = AnswerShare(run) == dos::Share::Compatibility ? &tested : nullptr;
  if (!Step(context, at::AnswerFileTest,
            [&] { return FileExists(context, run.answerFile, keep); })) {
    run.outcome = OutcomeNone;
    Step(context, at::NoAnswerFile, [&] {
      run.templatePath = TemplatePath(run, QuestionnaireFile::NoneTemplate);
      context.screen.SetColor(layout::Outcome.color);
      PrintAt(context, layout::Outcome, NoAnswersText(run));
    });
    if (run.option != "4") LogActivity(context, NoAnswersLogText(run), at::NoAnswerFileLog);
    return;
  }

  AnswerFiles files;
  OpenAnswerFiles(context, run, files, at::AnswerFilesOpen, tested);
  dos::TextReader reader(files.answers, AnswerBufferBytes);

  const bool found = FindHeader(context, reader, "<< " + run.fullName + " >>");
  const std::uint64_t blockStart = reader.LineStart();
  if (!found) {
    run.outcome = OutcomeNone;
    Step(context, at::NoHeader, [&] {
      run.templatePath = TemplatePath(run, QuestionnaireFile::NoneTemplate);
      context.screen.SetColor(layout::Declined.color);
      PrintAt(context, layout::Declined, "Request declined.");
    });
    Step(context, at::NoHeaderShow, [&] { PrintAt(context, layout::Outcome, NoAnswersText(run)); });
    if (run.option != "4") LogActivity(context, NoAnswersLogText(run), at::NoHeaderLog);
    Step(context, at::NoHeaderClose, [&] { CloseAllFiles(run, files); });
    return;
  }

  if (!ReadAnswerBlock(context, run, reader)) {
    const std::uint64_t answersEnd = reader.Offset();
    run.outcome = OutcomeSome;
    Step(context, at::SomeAnswers, [&] {
      context.screen.SetColor(layout::Outcome.color);
      PrintAt(context, layout::Outcome, "Only some answers found to Q# " + n);
      context.screen.SetColor(layout::Declined.color);
      PrintAt(context, layout::Declined, "Request declined.");
    });
    LogActivity(context, run.fullName + " did not answer all of Q #" + n + ".", at::SomeAnswersLog);
    Step(context, at::DiscardShow, [&] {
      context.screen.SetColor(layout::Action.color);
      PrintAt(context, layout::Action, "Discarding " + run.fullName + "'s answers.");
    });
    Step(context, at::SomeAnswersClose, [&] {
      // The block as judged, so that exactly it is removed: with a required
      // count, the lines after the counted ones are his too, up to the next
      // block's header (else they would stay behind the block before his).
      const std::uint64_t blockEnd =
          run.wordCount == RequiredWords ? BlockEnd(files.answers, reader, answersEnd) : answersEnd;
      const dos::FileIdentity identity = files.answers.Identity();
      RunState::JudgedBlock& judged = run.judgedBlock;
      judged.device = identity.device;
      judged.inode = identity.inode;
      judged.offset = blockStart;
      // The block is kept whole to be compared before it is removed: one
      // larger than a run may hold is more than any caller's answers.
      if (blockEnd - blockStart > JudgedBlockLimitBytes)
        throw Failure(process::code::OutOfStringSpace);
      judged.bytes.assign(static_cast<std::size_t>(blockEnd - blockStart), '\0');
      judged.bytes.resize(
          files.answers.ReadAt(blockStart, judged.bytes.data(), judged.bytes.size()));
      CloseAllFiles(run, files);
    });
    // The incomplete answers are not archived; other callers' blocks stay.
    RemoveCallerBlock(context, run, at::SomeAnswersDelete);
    return;
  }

  run.outcome = OutcomeAll;
  if (Step(context, at::LevelsDiffer, [&] { return run.upgradeLevel != run.startLevel; }))
    UpgradeCaller(context, run, files);
  else
    KeepLevel(context, run, files);
}

void SettleAnswerFiles(RunContext& context, RunState& run) {
  FinishInterruptedArchive(context, run, at::SettleAnswerFiles);
}

}  // namespace upgrade
