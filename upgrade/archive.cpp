#include "upgrade/archive.h"
#include "upgrade/archive_parts.h"

#include <algorithm>
#include <string_view>

#include "upgrade/rules/config.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

// The take-up of what a writer without share modes appended to the moved
// file: how long to wait for it at most while another descriptor has the file
// open, and, where the host gives no leases, how long the file must stay
// unchanged.
constexpr std::int64_t TakeUpLimitMs = 2000;
constexpr std::int64_t QuietMs = 50;
constexpr int TakeUpPauseMs = 1;

}  // namespace

void TakeUpGrowth(RunContext& context, dos::File& moved, dos::File& master, std::uint64_t copied,
                  std::uint64_t masterAt) {
  const std::uint64_t masterBefore = masterAt;
  const std::int64_t startMs = context.clockMs();
  std::int64_t changedMs = startMs;
  for (;;) {
    const dos::Openers openers = moved.OtherOpeners();
    if (moved.Length() > copied) {
      copied = CopyLines(moved, copied, master, masterAt, "", nullptr);
      changedMs = context.clockMs();
    }
    const std::int64_t nowMs = context.clockMs();
    if (openers == dos::Openers::None || nowMs - startMs >= TakeUpLimitMs) break;
    if (openers == dos::Openers::Unknown && nowMs - changedMs >= QuietMs) break;
    context.pause(TakeUpPauseMs, -1);
  }
  if (masterAt != masterBefore) master.Sync();
}

namespace {

// One whole move, as archive.h draws it. Throws on any failure; what it holds
// is let go as it unwinds.
void MoveAnswerFile(RunContext& context, RunState& run) {
  const dos::Environment& env = context.env;
  run.answerLines.clear();
  dos::File answers = dos::File::OpenIfThere(run.answerFile, dos::Share::DenyAll, env);
  dos::File master =
      dos::File::Open(run.answerArchive, dos::Mode::Random, dos::Share::DenyWrite, env);
  const FreeSideNames free = FinishMove(context, run, master, answers);
  if (!answers.IsOpen()) return;  // another node has archived it
  std::uint64_t lengthBefore = 0;
  const std::uint64_t masterBytes = master.CutAtTextEnd(&lengthBefore);
  // The cut is on the disk before the journal notes the length it left.
  if (masterBytes != lengthBefore) master.Sync();

  const std::string movedPath = SidePath(run, QuestionnaireFile::MovedAnswers);
  dos::File journal = CreateSideFile(run, QuestionnaireFile::MoveJournal, env, free.journal);
  std::uint64_t copied = 0;
  std::uint64_t masterAt = masterBytes;
  bool renaming = false;
  try {
    const dos::FileIdentity identity = answers.Identity();
    const std::string record =
        EncodeMoveJournal({masterBytes, answers.Length(), identity.device, identity.inode});
    journal.WriteAt(0, record.data(), record.size());
    journal.Sync();
    journal.SyncDirectory();
    copied = CopyLines(answers, 0, master, masterAt, LineEndBefore(master, masterBytes),
                       &run.answerLines);
    master.Sync();
    renaming = true;
    if (free.moved)
      answers.RenameTo(*free.moved, env);
    else
      answers.RenameTo(movedPath, env);
  } catch (...) {
    // Undone only when the names show that nothing was taken away: the
    // master gives back what it got, and the journal goes. A rename that
    // failed although the names say it was made (the DOS layer could not
    // tell), one whose outcome the names cannot tell, or an undo that fails,
    // leaves the journal for the next run, which finishes the move.
    bool undo = !renaming;
    if (renaming) {
      try {
        undo = answers.NamedBy(run.answerFile, env) && !answers.NamedBy(movedPath, env);
      } catch (...) {
      }
    }
    if (undo) {
      try {
        CutMaster(master, masterBytes);
        journal.Delete();
      } catch (...) {
      }
    }
    throw;
  }
  // From here on the master holds every line: nothing is undone.
  answers.SyncDirectory();
  TakeUpGrowth(context, answers, master, copied, masterAt);
  journal.Delete();
  journal.Close();
  answers.Delete();
}

// Whether the held answer file still holds the judged block as it was judged.
bool HoldsJudgedBlock(dos::File& answers, const RunState::JudgedBlock& judged) {
  if (judged.bytes.empty() || !IsFile(answers, judged.device, judged.inode)) return false;
  if (answers.Length() < judged.offset + judged.bytes.size()) return false;
  std::string now(judged.bytes.size(), '\0');
  return answers.ReadAt(judged.offset, now.data(), now.size()) == now.size() && now == judged.bytes;
}

// One whole removal of the caller's block. Throws on any failure; what it
// holds is let go as it unwinds.
void RemoveBlock(const dos::Environment& env, const RunState& run) {
  dos::File answers = dos::File::OpenIfThere(run.answerFile, dos::Share::DenyAll, env);
  // Only the block as judged is removed; one that is gone (another node moved
  // the file) or changed stays alone.
  if (!answers.IsOpen() || !HoldsJudgedBlock(answers, run.judgedBlock)) return;
  const std::uint64_t start = run.judgedBlock.offset;
  const std::uint64_t end = start + run.judgedBlock.bytes.size();
  const std::uint64_t length = answers.Length();
  if (start == 0 && end >= length) {
    answers.Delete();
    answers.SyncDirectory();
    return;
  }
  dos::File rest = CreateSideFile(run, QuestionnaireFile::RewrittenAnswers, env);
  try {
    CopyBytes(answers, 0, start, rest, 0);
    CopyBytes(answers, end, length - end, rest, start);
    rest.Sync();
    answers.ReplaceWith(rest);
  } catch (...) {
    // The side file goes (when the rename did not take its name, the
    // delete finds it gone and leaves the answer file); should that fail
    // too, the next run removes it.
    try {
      rest.Delete();
    } catch (...) {
    }
    throw;
  }
  answers.SyncDirectory();
}

}  // namespace

void ArchiveAnswers(RunContext& context, RunState& run, int location) {
  Step(context, location, [&] { MoveAnswerFile(context, run); });
}

void RemoveCallerBlock(RunContext& context, RunState& run, int location) {
  Step(context, location, [&] { RemoveBlock(context.env, run); });
}

}  // namespace upgrade
