#include "upgrade/archive.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "upgrade/rules/config.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

namespace code = process::code;

// Pieces that stay in the processor's cache from the read to the write.
constexpr std::size_t CopyBufferBytes = 256 * 1024;
// The take-up of what a writer without share modes appended to the moved
// file: how long to wait for it at most while another descriptor has the file
// open, and, where the host gives no leases, how long the file must stay
// unchanged.
constexpr std::int64_t TakeUpLimitMs = 2000;
constexpr std::int64_t QuietMs = 50;
constexpr int TakeUpPauseMs = 1;

// The journal's fields, little-endian.
constexpr std::size_t JournalSignatureOffset = 0;
constexpr std::size_t JournalSignatureBytes = 8;
constexpr std::size_t JournalMasterOffset = 8;
constexpr std::size_t JournalAnswerOffset = 16;
constexpr std::size_t JournalLengthBytes = 8;
constexpr std::size_t JournalDeviceOffset = 24;
constexpr std::size_t JournalInodeOffset = 32;
constexpr std::size_t JournalCheckOffset = 40;
constexpr std::size_t JournalCheckBytes = 4;
static_assert(JournalSignatureOffset + JournalSignatureBytes == JournalMasterOffset);
static_assert(JournalMasterOffset + JournalLengthBytes == JournalAnswerOffset);
static_assert(JournalAnswerOffset + JournalLengthBytes == JournalDeviceOffset);
static_assert(JournalDeviceOffset + JournalLengthBytes == JournalInodeOffset);
static_assert(JournalInodeOffset + JournalLengthBytes == JournalCheckOffset);
static_assert(JournalCheckOffset + JournalCheckBytes == MoveJournal::Bytes);
// The old layout: the same signature and lengths, then the check of bytes 0-23.
constexpr std::size_t OldJournalCheckOffset = 24;
static_assert(JournalAnswerOffset + JournalLengthBytes == OldJournalCheckOffset);
static_assert(OldJournalCheckOffset + JournalCheckBytes == MoveJournal::OldBytes);
constexpr std::string_view JournalSignature = "QVMOVE\r\n";
static_assert(JournalSignature.size() == JournalSignatureBytes);

void PutNumber(std::string& bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t GetNumber(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return value;
}

// FNV-1a over the fields before the check at checkOffset.
std::uint32_t JournalCheck(std::string_view bytes, std::size_t checkOffset = JournalCheckOffset) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < checkOffset; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 16777619u;
  }
  return hash;
}

std::string SidePath(const RunState& run, QuestionnaireFile file) {
  return QuestionnaireFilePath(run.gtPath, run.questionnaire, file);
}

// The lines of a file as the move writes them, made from its bytes piece by
// piece: every line ended by CR LF, whatever ended it (CR LF, a bare CR, a
// bare LF, a Ctrl-Z after text), a Ctrl-Z at the start of a line passed over,
// a last line without a line end given one. This is the TextReader's reading
// of the whole file (TextEnd::FileEnd) written line by line; a piece that
// holds only CR LF lines is taken as it is, found so by a bulk scan.
class LineCopier {
 public:
  // The copy of the next piece: in itself when it needs no change, else in
  // scratch.
  std::string_view Copy(std::string_view in, std::string& scratch) {
    if (in.empty()) return in;
    if (Unchanged(in)) {
      crOpen_ = in.back() == '\r';
      atLineStart_ = in.back() == '\n';
      return in;
    }
    scratch.clear();
    scratch.reserve(in.size() + in.size() / 8 + 2);
    for (const char c : in) {
      if (crOpen_) {
        crOpen_ = false;
        scratch.push_back('\n');
        atLineStart_ = true;
        if (c == '\n') continue;
      }
      if (c == '\r') {
        scratch.push_back('\r');
        crOpen_ = true;
      } else if (c == '\n') {
        scratch.append("\r\n");
        atLineStart_ = true;
      } else if (c == dos::CtrlZ) {
        if (!atLineStart_) scratch.append("\r\n");
        atLineStart_ = true;
      } else {
        scratch.push_back(c);
        atLineStart_ = false;
      }
    }
    return scratch;
  }
  // What ends the copy: the line end of a last line that had none.
  std::string_view Finish() {
    const bool cr = crOpen_, open = !atLineStart_;
    crOpen_ = false;
    atLineStart_ = true;
    if (cr) return "\n";
    return open ? "\r\n" : "";
  }

 private:
  // True when the piece is CR LF lines only (a CR LF may be cut by the
  // piece's ends) and holds no Ctrl-Z.
  bool Unchanged(std::string_view in) const { return dos::CrLfOnly(in, crOpen_); }

  bool atLineStart_ = true;
  bool crOpen_ = false;  // a CR was copied; its LF is still to come
};

// The first lines of the copy, up to AnswerLinesKept, taken from its bytes.
class FirstLines {
 public:
  explicit FirstLines(std::vector<std::string>& lines) : lines_(lines) {}
  void Take(std::string_view copy) {
    while (lines_.size() < AnswerLinesKept && !copy.empty()) {
      const std::size_t end = copy.find("\r\n");
      if (end == std::string_view::npos) {
        partial_.append(copy);
        return;
      }
      partial_.append(copy.substr(0, end));
      lines_.push_back(std::move(partial_));
      partial_.clear();
      copy.remove_prefix(end + 2);
    }
  }
  // A CR LF that the pieces cut in two leaves the CR in partial_.
  void Settle() {
    if (!partial_.empty() && partial_.back() == '\r' && lines_.size() < AnswerLinesKept) {
      partial_.pop_back();
      lines_.push_back(std::move(partial_));
      partial_.clear();
    }
  }

 private:
  std::vector<std::string>& lines_;
  std::string partial_;
};

// What goes before the first moved line: a line end when the master's last
// line has none (written elsewhere), so that the first line moved stays a
// line of its own.
std::string_view LineEndBefore(dos::File& master, std::uint64_t masterBytes) {
  if (masterBytes == 0) return "";
  char last = 0;
  if (master.ReadAt(masterBytes - 1, &last, 1) != 1) throw Failure(code::InputPastEnd);
  if (last == '\n') return "";
  return last == '\r' ? "\n" : "\r\n";
}

std::size_t BufferFor(std::uint64_t fileBytes) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fileBytes, 1, CopyBufferBytes));
}

// Copies the lines of from, beginning at offset fromBytes, to the master at
// masterAt; answers the offset in from after the last byte copied and moves
// masterAt past the bytes written. lines (when given) gets the first lines.
std::uint64_t CopyLines(dos::File& from, std::uint64_t fromBytes, dos::File& master,
                        std::uint64_t& masterAt, std::string_view before,
                        std::vector<std::string>* lines) {
  LineCopier copier;
  std::vector<std::string> none;
  FirstLines first(lines ? *lines : none);
  const std::uint64_t fromLength = from.Length();
  dos::ReadBuffer buffer(BufferFor(fromLength - std::min(fromLength, fromBytes)));
  std::string scratch;
  auto put = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    if (lines) first.Take(bytes);
    master.WriteAt(masterAt, bytes.data(), bytes.size());
    masterAt += bytes.size();
  };
  put(before);
  for (;;) {
    const std::size_t got = from.ReadAt(fromBytes, buffer.data(), buffer.size());
    if (got == 0) break;
    fromBytes += got;
    put(copier.Copy(std::string_view(buffer.data(), got), scratch));
  }
  put(copier.Finish());
  if (lines) first.Settle();
  return fromBytes;
}

[[noreturn]] void JournalDoesNotFit(const RunState& run) {
  throw Failure(code::DeviceIoError, SidePath(run, QuestionnaireFile::MoveJournal) +
                                         " does not fit " + run.answerArchive +
                                         " and the answer file: nothing was changed (compare " +
                                         "them, then remove the journal)");
}

// Whether the master's bytes after masterBytes are the start of what a move
// of from writes; with takeUp, the rest of it is then written and synced.
// A master shorter than masterBytes, or one whose bytes differ or go on
// beyond the copy, does not fit.
bool MasterHoldsStartOf(dos::File& from, dos::File& master, std::uint64_t masterBytes,
                        bool takeUp) {
  const std::uint64_t masterLength = master.Length();
  if (masterLength < masterBytes) return false;
  const std::uint64_t tailBytes = masterLength - masterBytes;
  LineCopier copier;
  dos::ReadBuffer buffer(BufferFor(from.Length()));
  std::string scratch;
  std::string held;
  std::uint64_t compared = 0;  // bytes of the copy found in the master
  std::vector<std::string> rest;
  auto check = [&](std::string_view copy) {
    while (!copy.empty() && compared < tailBytes) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(copy.size(), tailBytes - compared));
      held.resize(size);
      if (master.ReadAt(masterBytes + compared, held.data(), size) != size) return false;
      if (std::memcmp(held.data(), copy.data(), size) != 0) return false;
      compared += size;
      copy.remove_prefix(size);
    }
    if (!copy.empty()) rest.emplace_back(copy);
    return true;
  };
  if (!check(LineEndBefore(master, masterBytes))) return false;
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t got = from.ReadAt(offset, buffer.data(), buffer.size());
    if (got == 0) break;
    offset += got;
    if (!check(copier.Copy(std::string_view(buffer.data(), got), scratch))) return false;
    if (!takeUp) rest.clear();
  }
  if (!check(copier.Finish())) return false;
  if (compared < tailBytes) return false;  // the master goes on beyond the copy
  if (takeUp && !rest.empty()) {
    std::uint64_t at = masterLength;
    for (const std::string& bytes : rest) {
      master.WriteAt(at, bytes.data(), bytes.size());
      at += bytes.size();
    }
    master.Sync();
  }
  return true;
}

// The master file cut back to its length before a move.
void CutMaster(dos::File& master, std::uint64_t masterBytes) {
  if (master.Length() <= masterBytes) return;
  master.Truncate(masterBytes);
  master.Sync();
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

bool IsFile(const dos::File& file, std::uint64_t device, std::uint64_t inode) {
  return file.IsOpen() && file.Identity() == dos::FileIdentity{device, inode};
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
bool SideFileThere(const std::string& path, const dos::Environment& env) {
  const dos::Entry entry = dos::EntryOf(path, env);
  RefuseForeignEntry(path, entry, env);
  if (entry == dos::Entry::SymbolicLink) dos::DeleteLink(path, env);
  return entry == dos::Entry::File;
}

// Under the holds of the answer file (when it is there) and of the master
// file: finishes what a move or a rewrite cut short left behind (see
// archive.h). Nothing is acted on that the files do not show.
void FinishMove(const dos::Environment& env, const RunState& run, dos::File& master,
                dos::File& answers) {
  // A name found free is not looked up again. Under the master's hold no
  // other node makes or takes the journal or the moved file; a rewrite is
  // made only under the answer file's hold (which this run takes below when
  // it does not hold it yet: a rewrite under way then stops this step with a
  // sharing conflict), and one that a stopped node left meanwhile is taken
  // by the next run.
  const bool movedThere = SideFileThere(SidePath(run, QuestionnaireFile::MovedAnswers), env);
  const bool journalThere = SideFileThere(SidePath(run, QuestionnaireFile::MoveJournal), env);
  const bool rewriteThere = SideFileThere(SidePath(run, QuestionnaireFile::RewrittenAnswers), env);
  // An answer file that was not there when it was looked for may be there
  // now, made by the host and taken into a move by another node since: under
  // the master's hold no node moves one, so a second look decides.
  if (!answers.IsOpen()) answers = dos::File::OpenIfThere(run.answerFile, dos::Share::DenyAll, env);
  dos::File moved;
  if (movedThere)
    moved = dos::File::OpenIfThere(SidePath(run, QuestionnaireFile::MovedAnswers),
                                   dos::Share::DenyAll, env);
  dos::File journal;
  if (journalThere)
    journal = dos::File::OpenIfThere(SidePath(run, QuestionnaireFile::MoveJournal),
                                     dos::Share::DenyAll, env);
  if (journal.IsOpen()) {
    std::string bytes(MoveJournal::Bytes + 1, '\0');
    bytes.resize(journal.ReadAt(0, bytes.data(), bytes.size()));
    MoveJournal noted;
    // A journal that is not whole was being written: no line was copied yet.
    if (DecodeMoveJournal(bytes, noted)) {
      if (moved.IsOpen()) {
        // The rename was made: the master gets the rest of the moved lines.
        if (!MasterHoldsStartOf(moved, master, noted.masterBytes, true)) JournalDoesNotFit(run);
      } else if (answers.IsOpen() &&
                 MasterHoldsStartOf(answers, master, noted.masterBytes, false)) {
        // The answer file was not taken away (the journal is deleted before
        // the side file): the master gives back what it got.
        CutMaster(master, noted.masterBytes);
      } else if (IsFile(answers, noted.answerDevice, noted.answerInode)) {
        // The very file, but the master holds more than its copy.
        JournalDoesNotFit(run);
      } else if (answers.IsOpen() && !noted.identityNoted) {
        // A journal of the old layout names no file: an answer file whose
        // lines the master does not hold may be the one it moved (the master
        // then holds more than its copy) or a new one. No identity check can
        // tell them apart, so nothing is acted on.
        JournalDoesNotFit(run);
      } else {
        // The answer file it came from is gone (another file may have its
        // name): the master holds the only copy of what was copied.
        KeepWholeLines(master, noted.masterBytes);
      }
    }
    journal.Delete();
    journal.Close();
  }
  if (moved.IsOpen()) {
    moved.Delete();
    moved.Close();
  }
  // A rewrite of outcome some that was cut short: the answer file is whole.
  if (rewriteThere) dos::DeleteIfThere(SidePath(run, QuestionnaireFile::RewrittenAnswers), env);
}

// A side file of the move's own, made new under the holds: a stale entry of
// its name (a side file a stopped run left, or a link put there) is taken
// away first, so the new one is never opened through what was there.
dos::File CreateSideFile(const RunState& run, QuestionnaireFile file, const dos::Environment& env) {
  const std::string path = SidePath(run, file);
  if (SideFileThere(path, env)) dos::DeleteIfThere(path, env);
  return dos::File::Open(path, dos::Mode::Create, dos::Share::DenyAll, env);
}

// After the rename: whatever a writer that takes no share modes appended to
// the moved file since it was copied goes to the master too, until no other
// descriptor on this machine has the file open, or, where the host cannot
// tell, until the file has stayed unchanged for QuietMs.
void TakeUpGrowth(Platform& p, dos::File& moved, dos::File& master, std::uint64_t copied,
                  std::uint64_t masterAt) {
  const std::uint64_t masterBefore = masterAt;
  const std::int64_t startMs = p.clockMs();
  std::int64_t changedMs = startMs;
  for (;;) {
    const dos::Openers openers = moved.OtherOpeners();
    if (moved.Length() > copied) {
      copied = CopyLines(moved, copied, master, masterAt, "", nullptr);
      changedMs = p.clockMs();
    }
    const std::int64_t nowMs = p.clockMs();
    if (openers == dos::Openers::None || nowMs - startMs >= TakeUpLimitMs) break;
    if (openers == dos::Openers::Unknown && nowMs - changedMs >= QuietMs) break;
    p.pause(TakeUpPauseMs);
  }
  if (masterAt != masterBefore) master.Sync();
}

// One whole move, as archive.h draws it. Throws on any failure; what it holds
// is let go as it unwinds.
void MoveAnswerFile(Platform& p, RunState& run) {
  const dos::Environment& env = p.env;
  run.answerLines.clear();
  dos::File answers = dos::File::OpenIfThere(run.answerFile, dos::Share::DenyAll, env);
  dos::File master =
      dos::File::Open(run.answerArchive, dos::Mode::Random, dos::Share::DenyWrite, env);
  FinishMove(env, run, master, answers);
  if (!answers.IsOpen()) return;  // another node has archived it
  const std::uint64_t lengthBefore = master.Length();
  const std::uint64_t masterBytes = master.CutAtTextEnd();
  // The cut is on the disk before the journal notes the length it left.
  if (masterBytes != lengthBefore) master.Sync();

  const std::string movedPath = SidePath(run, QuestionnaireFile::MovedAnswers);
  dos::File journal = CreateSideFile(run, QuestionnaireFile::MoveJournal, env);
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
  TakeUpGrowth(p, answers, master, copied, masterAt);
  journal.Delete();
  journal.Close();
  answers.Delete();
}

void CopyBytes(dos::File& from, std::uint64_t offset, std::uint64_t size, dos::File& to,
               std::uint64_t toOffset) {
  dos::ReadBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, CopyBufferBytes)));
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    const std::size_t got = from.ReadAt(offset, buffer.data(), want);
    if (got == 0) throw Failure(code::InputPastEnd);
    to.WriteAt(toOffset, buffer.data(), got);
    offset += got;
    toOffset += got;
    size -= got;
  }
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

std::string EncodeMoveJournal(const MoveJournal& journal) {
  std::string bytes(MoveJournal::Bytes, '\0');
  bytes.replace(JournalSignatureOffset, JournalSignatureBytes, JournalSignature);
  PutNumber(bytes, JournalMasterOffset, journal.masterBytes, JournalLengthBytes);
  PutNumber(bytes, JournalAnswerOffset, journal.answerBytes, JournalLengthBytes);
  PutNumber(bytes, JournalDeviceOffset, journal.answerDevice, JournalLengthBytes);
  PutNumber(bytes, JournalInodeOffset, journal.answerInode, JournalLengthBytes);
  PutNumber(bytes, JournalCheckOffset, JournalCheck(bytes), JournalCheckBytes);
  return bytes;
}

bool DecodeMoveJournal(std::string_view bytes, MoveJournal& journal) {
  // A journal of today's layout cut short at 28 bytes reads as an old one
  // only when its check happens to fit (one in 2^32); even then nothing is
  // lost, as the recovery acts only on what the files show.
  const bool old = bytes.size() == MoveJournal::OldBytes;
  const std::size_t checkOffset = old ? OldJournalCheckOffset : JournalCheckOffset;
  if ((!old && bytes.size() != MoveJournal::Bytes) ||
      bytes.substr(JournalSignatureOffset, JournalSignatureBytes) != JournalSignature ||
      GetNumber(bytes, checkOffset, JournalCheckBytes) != JournalCheck(bytes, checkOffset))
    return false;
  journal = {};
  journal.masterBytes = GetNumber(bytes, JournalMasterOffset, JournalLengthBytes);
  journal.answerBytes = GetNumber(bytes, JournalAnswerOffset, JournalLengthBytes);
  journal.identityNoted = !old;
  if (old) return true;
  journal.answerDevice = GetNumber(bytes, JournalDeviceOffset, JournalLengthBytes);
  journal.answerInode = GetNumber(bytes, JournalInodeOffset, JournalLengthBytes);
  return true;
}

void ArchiveAnswers(Platform& p, RunState& run, int location) {
  Step(p, location, [&] { MoveAnswerFile(p, run); });
}

void FinishInterruptedArchive(Platform& p, RunState& run, int location) {
  Step(p, location, [&] {
    // A first look, acted on only under the holds below: an entry of any
    // kind (a link too) at a side file's name. One that stops the run stops
    // it here, before the master file is opened (and so made).
    bool any = false;
    for (const QuestionnaireFile side : SideFiles) {
      const std::string path = SidePath(run, side);
      const dos::Entry entry = dos::EntryOf(path, p.env);
      RefuseForeignEntry(path, entry, p.env);
      any = any || entry != dos::Entry::Missing;
    }
    if (!any) return;
    dos::File answers = dos::File::OpenIfThere(run.answerFile, dos::Share::DenyAll, p.env);
    dos::File master =
        dos::File::Open(run.answerArchive, dos::Mode::Random, dos::Share::DenyWrite, p.env);
    FinishMove(p.env, run, master, answers);
  });
}

void RemoveCallerBlock(Platform& p, RunState& run, int location) {
  Step(p, location, [&] { RemoveBlock(p.env, run); });
}

}  // namespace upgrade
