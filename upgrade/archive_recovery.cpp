// The finishing of a move or a rewrite that a stop cut short, from the
// journal and the side files (archive.h), and the making of a side file.
#include "upgrade/archive.h"
#include "upgrade/archive_parts.h"

#include <algorithm>
#include <string_view>

#include "upgrade/log_files.h"
#include "upgrade/rules/config.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

namespace code = process::code;

// A stopped move that no rule can finish from what the files show: the
// journal, and the moved file when there is one, go to names of their own
// (ANSWER<N>.Jnn, .Mnn, the first number free for both), nothing is removed,
// and the error log names them; the board goes on serving its callers.
void SetAside(RunContext& context, const RunState& run, dos::File& journal, dos::File& moved) {
  int number = 0;
  std::string journalAside, movedAside;
  for (;; ++number) {
    if (number == SetAsideNumbers)
      throw Failure(code::DeviceIoError,
                    SidePath(run, QuestionnaireFile::MoveJournal) +
                        " does not fit the master file and the answer file, and every name it "
                        "could be set aside under is taken (look at the files ANSWER" +
                        run.questionnaire + ".J00 to .J99)");
    journalAside =
        SetAsidePath(run.gtPath, run.questionnaire, QuestionnaireFile::MoveJournal, number);
    movedAside =
        SetAsidePath(run.gtPath, run.questionnaire, QuestionnaireFile::MovedAnswers, number);
    if (dos::EntryOf(journalAside, context.env) == dos::Entry::Missing &&
        dos::EntryOf(movedAside, context.env) == dos::Entry::Missing)
      break;
  }
  if (moved.IsOpen()) moved.RenameTo(movedAside, context.env);
  journal.RenameTo(journalAside, context.env);
  journal.SyncDirectory();
  const std::string line =
      SidePath(run, QuestionnaireFile::MoveJournal) + " does not fit " + run.answerArchive +
      " and the answer file: the stopped move is set aside as " + journalAside +
      (moved.IsOpen() ? " and " + movedAside : std::string()) +
      ", nothing was removed (compare them with the master file, whose lines may be there "
      "twice, then remove them)";
  AppendErrorLog(context, line);
  context.explain(line);
  // Their new names are theirs to keep: nothing more is done with them.
  journal.Close();
  moved.Close();
}

// What a move copied stays, up to the end of its last whole line: the answer
// file it came from is gone, so the master holds its only copy.
void KeepWholeLines(dos::File& master, std::uint64_t masterBytes) {
  std::uint64_t end = master.Length();
  dos::ReadBuffer block(64 * 1024);
  while (end > masterBytes) {
    const std::uint64_t from =
        std::max(masterBytes, end - std::min<std::uint64_t>(end, block.size()));
    const std::size_t size = static_cast<std::size_t>(end - from);
    master.ReadAt(from, block.data(), size);
    const std::size_t lf = std::string_view(block.data(), size).rfind('\n');
    if (lf != std::string_view::npos) {
      CutMaster(master, from + lf + 1);
      return;
    }
    end = from;
  }
  CutMaster(master, masterBytes);
}

constexpr QuestionnaireFile SideFiles[] = {QuestionnaireFile::MoveJournal,
                                           QuestionnaireFile::MovedAnswers,
                                           QuestionnaireFile::RewrittenAnswers};

// The names of the side files hold only regular files of the move's own.
// The program makes its side files only as new regular files (O_CREAT |
// O_EXCL) and renames only the answer file, so a symbolic link of such a name
// is none of its own and holds nothing of a move: it is removed, the link
// only (what it leads to is never read, written or removed), which loses
// nothing. A directory, a FIFO, a device or a socket of the name is a thing
// in its own right that someone else made (a directory has contents, a FIFO
// a reader on its other end): it stays, and the run stops with 75 and a line
// that names it.
void RefuseForeignEntry(const std::string& path, dos::Entry entry, const dos::Environment& env) {
  if (entry == dos::Entry::Directory || entry == dos::Entry::Other)
    throw Failure(code::PathFileAccessError, dos::WriteRefusal(path, dos::WriteUse::Write, env));
}

// Under the holds: makes room at a side file's name by the rule above. True
// when a regular file is there (a stale side file, for the caller's rule);
// false when the name is free (or was a link, now removed).
bool SideFileThere(const dos::Name& name, const dos::Environment& env) {
  const std::string& path = name.dosPath();
  const dos::Entry entry = name.entry();
  RefuseForeignEntry(path, entry, env);
  if (entry == dos::Entry::SymbolicLink) dos::DeleteLink(path, env);
  return entry == dos::Entry::File;
}

// The names of the side files (SideFiles' order), looked at as at one
// moment: the directory is read once for those not there as spelt.
std::vector<dos::Name> LookAtSideNames(const RunState& run, const dos::Environment& env) {
  std::vector<std::string> paths;
  for (const QuestionnaireFile side : SideFiles) paths.push_back(SidePath(run, side));
  return dos::Name::LookAll(paths, env);
}

}  // namespace

std::string SidePath(const RunState& run, QuestionnaireFile file) {
  return QuestionnaireFilePath(run.gtPath, run.questionnaire, file);
}

void CutMaster(dos::File& master, std::uint64_t masterBytes) {
  if (master.Length() <= masterBytes) return;
  master.Truncate(masterBytes);
  master.Sync();
}

bool IsFile(const dos::File& file, std::uint64_t device, std::uint64_t inode) {
  return file.IsOpen() && file.Identity() == dos::FileIdentity{device, inode};
}

FreeSideNames FinishMove(RunContext& context, const RunState& run, dos::File& master,
                         dos::File& answers) {
  const dos::Environment& env = context.env;
  // A name found free is not looked up again. Under the master's hold no
  // other node makes or takes the journal or the moved file; a rewrite is
  // made only under the answer file's hold (which this run takes below when
  // it does not hold it yet: a rewrite under way then stops this step with a
  // sharing conflict), and one that a stopped node left meanwhile is taken
  // by the next run.
  static_assert(SideFiles[0] == QuestionnaireFile::MoveJournal &&
                SideFiles[1] == QuestionnaireFile::MovedAnswers &&
                SideFiles[2] == QuestionnaireFile::RewrittenAnswers);
  const std::vector<dos::Name> names = LookAtSideNames(run, env);
  const std::string movedPath = SidePath(run, QuestionnaireFile::MovedAnswers);
  const bool movedThere = SideFileThere(names[1], env);
  const bool journalThere = SideFileThere(names[0], env);
  const bool rewriteThere = SideFileThere(names[2], env);
  // A name found free stays so for the move that follows (a move finished
  // here from a journal closes the answer file, and no move follows).
  FreeSideNames free;
  if (names[0].entry() == dos::Entry::Missing) free.journal = names[0];
  if (names[1].entry() == dos::Entry::Missing) free.moved = names[1];
  // An answer file that was not there when it was looked for may be there
  // now, made by the host and taken into a move by another node since: under
  // the master's hold no node moves one, so a second look decides.
  if (!answers.IsOpen()) answers = dos::File::OpenIfThere(run.answerFile, dos::Share::DenyAll, env);
  dos::File moved;
  if (movedThere) moved = dos::File::OpenIfThere(movedPath, dos::Share::DenyAll, env);
  dos::File journal;
  if (journalThere)
    journal = dos::File::OpenIfThere(SidePath(run, QuestionnaireFile::MoveJournal),
                                     dos::Share::DenyAll, env);
  if (journal.IsOpen()) {
    std::string bytes(MoveJournal::Bytes + 1, '\0');
    bytes.resize(journal.ReadAt(0, bytes.data(), bytes.size()));
    MoveJournal noted;
    std::uint64_t read = 0;
    // A journal that is not whole was being written: no line was copied yet.
    if (DecodeMoveJournal(bytes, noted)) {
      if (moved.IsOpen()) {
        // The rename was made: the master gets the rest of the moved lines
        // (or has them all, and what another writer appended after them
        // stays), then what a writer without share modes still appends, as
        // the move itself takes it up.
        const MasterFit fit = MasterHolds(moved, master, noted.masterBytes, true, read);
        if (fit == MasterFit::None)
          SetAside(context, run, journal, moved);
        else
          TakeUpGrowth(context, moved, master, read, master.Length());
      } else if (answers.IsOpen()) {
        const MasterFit fit = MasterHolds(answers, master, noted.masterBytes, false, read);
        if (fit == MasterFit::Start) {
          // The answer file was not taken away (the journal is deleted
          // before the side file): the master gives back what it got.
          CutMaster(master, noted.masterBytes);
        } else if (fit == MasterFit::WholeThenMore &&
                   IsFile(answers, noted.answerDevice, noted.answerInode)) {
          // The very file, whose every line the master holds, and after them
          // what someone appended to the master since: the move is finished
          // as the move itself ends, and what follows stays. The stopped
          // run may not have synced the copy yet: barrier 2 comes first.
          master.Sync();
          answers.RenameTo(movedPath, env);
          answers.SyncDirectory();
          TakeUpGrowth(context, answers, master, read, master.Length());
          journal.Delete();
          journal.Close();
          answers.Delete();
          answers.Close();
        } else if (IsFile(answers, noted.answerDevice, noted.answerInode) || !noted.identityNoted) {
          // The very file, but the master holds other bytes than its copy;
          // or a journal of the old layout, which names no file, so that an
          // answer file whose lines the master does not hold may be the one
          // it moved or a new one. Nothing can be decided.
          SetAside(context, run, journal, moved);
        } else {
          // The answer file it came from is gone, and another file has its
          // name: the master holds the only copy of what was copied.
          KeepWholeLines(master, noted.masterBytes);
        }
      } else {
        // The answer file it came from is gone: the master holds the only
        // copy of what was copied.
        KeepWholeLines(master, noted.masterBytes);
      }
    }
    if (journal.IsOpen()) {
      journal.Delete();
      journal.Close();
    }
  }
  if (moved.IsOpen()) {
    // The side file alone: the move had copied it and taken up what it
    // gained, and stopped before deleting it. A writer without share modes
    // that still has it open may append yet: that is taken up as the move
    // takes it up, before the file goes.
    if (!journalThere) TakeUpGrowth(context, moved, master, moved.Length(), master.Length());
    moved.Delete();
    moved.Close();
  }
  // A rewrite of outcome some that was cut short: the answer file is whole.
  if (rewriteThere) dos::DeleteIfThere(SidePath(run, QuestionnaireFile::RewrittenAnswers), env);
  return free;
}

// A side file of the move's own, made new under the holds: a stale entry of

dos::File CreateSideFile(const RunState& run, QuestionnaireFile file, const dos::Environment& env,
                         const std::optional<dos::Name>& free) {
  // Only a holder of the master file makes, reads or removes the journal
  // (above): no other handle ever has it open beside this one, so it takes
  // no share mode. The rewrite becomes the answer file, which others open:
  // it takes one.
  const dos::Share share =
      file == QuestionnaireFile::MoveJournal ? dos::Share::Private : dos::Share::DenyAll;
  if (free) return dos::File::Open(*free, dos::Mode::Create, share, env);
  const std::string path = SidePath(run, file);
  if (SideFileThere(dos::Name::Look(path, env), env)) dos::DeleteIfThere(path, env);
  return dos::File::Open(path, dos::Mode::Create, share, env);
}

void FinishInterruptedArchive(RunContext& context, RunState& run, int location) {
  Step(context, location, [&] {
    // A first look, acted on only under the holds below: an entry of any
    // kind (a link too) at a side file's name. One that stops the run stops
    // it here, before the master file is opened (and so made).
    bool any = false;
    for (const dos::Name& name : LookAtSideNames(run, context.env)) {
      RefuseForeignEntry(name.dosPath(), name.entry(), context.env);
      any = any || name.entry() != dos::Entry::Missing;
    }
    if (!any) return;
    dos::File answers = dos::File::OpenIfThere(run.answerFile, dos::Share::DenyAll, context.env);
    dos::File master =
        dos::File::Open(run.answerArchive, dos::Mode::Random, dos::Share::DenyWrite, context.env);
    FinishMove(context, run, master, answers);
  });
}

}  // namespace upgrade
