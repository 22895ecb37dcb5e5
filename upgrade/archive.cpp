#include "upgrade/archive.h"

#include <algorithm>
#include <string_view>

#include "upgrade/rules/config.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

namespace code = process::code;

constexpr std::size_t CopyBufferBytes = 1 << 20;

// The journal's fields, little-endian.
constexpr std::size_t JournalSignatureOffset = 0;
constexpr std::size_t JournalSignatureBytes = 8;
constexpr std::size_t JournalMasterOffset = 8;
constexpr std::size_t JournalAnswerOffset = 16;
constexpr std::size_t JournalLengthBytes = 8;
constexpr std::size_t JournalCheckOffset = 24;
constexpr std::size_t JournalCheckBytes = 4;
static_assert(JournalSignatureOffset + JournalSignatureBytes == JournalMasterOffset);
static_assert(JournalMasterOffset + JournalLengthBytes == JournalAnswerOffset);
static_assert(JournalAnswerOffset + JournalLengthBytes == JournalCheckOffset);
static_assert(JournalCheckOffset + JournalCheckBytes == MoveJournal::Bytes);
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

// FNV-1a over the fields before the check.
std::uint32_t JournalCheck(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < JournalCheckOffset; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 16777619u;
  }
  return hash;
}

std::string SidePath(const RunState& run, QuestionnaireFile file) {
  return QuestionnaireFilePath(run.gtPath, run.questionnaire, file);
}

// Opens a file that may be missing; not open when it is.
dos::File OpenIfThere(const std::string& path, dos::Share share, const dos::Environment& env) {
  try {
    return dos::File::Open(path, dos::Mode::Input, share, env);
  } catch (const Failure& f) {
    if (f.code() != code::FileNotFound) throw;
    return {};
  }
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
  std::string block(64 * 1024, '\0');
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

// Deletes a file; one that is not there is no failure.
void DeleteIfThere(const std::string& path, const dos::Environment& env) {
  try {
    dos::Delete(path, env);
  } catch (const Failure& f) {
    if (f.code() != code::FileNotFound) throw;
  }
}

// Under the hold of the master file: finishes what a move cut short left
// behind (see archive.h). answersThere: the answer file is there.
void FinishMove(const dos::Environment& env, const RunState& run, dos::File& master,
                bool answersThere) {
  const std::string movedPath = SidePath(run, QuestionnaireFile::MovedAnswers);
  dos::File journal =
      OpenIfThere(SidePath(run, QuestionnaireFile::MoveJournal), dos::Share::DenyAll, env);
  if (journal.IsOpen()) {
    std::string bytes(MoveJournal::Bytes + 1, '\0');
    bytes.resize(journal.ReadAt(0, bytes.data(), bytes.size()));
    MoveJournal noted;
    if (DecodeMoveJournal(bytes, noted) && !dos::FileExists(movedPath, env)) {
      // The answer file was not taken away: the master gives back what it got.
      if (answersThere)
        CutMaster(master, noted.masterBytes);
      else
        KeepWholeLines(master, noted.masterBytes);
    }
    journal.Delete();
    journal.SyncDirectory();
    journal.Close();
  }
  DeleteIfThere(movedPath, env);
}

// A side file of the move's own, made new under the holds: a stale entry of
// its name (a side file a stopped run left, or a link put there) is taken
// away first, so the new one is never opened through what was there.
dos::File CreateSideFile(const RunState& run, QuestionnaireFile file, const dos::Environment& env) {
  const std::string path = SidePath(run, file);
  DeleteIfThere(path, env);
  return dos::File::Open(path, dos::Mode::Create, dos::Share::DenyAll, env, WriteTrees(run));
}

// Copies every line of the held answer file to the master file's end (the
// lines after a Ctrl-Z too), keeping the first ones in answerLines, and
// pushes them to the disk.
void CopyAnswerLines(RunState& run, dos::File& answers, dos::File& master,
                     std::uint64_t masterBytes) {
  dos::TextReader reader(answers, CopyBufferBytes, dos::TextEnd::FileEnd);
  dos::TextWriter writer(master, CopyBufferBytes);
  if (masterBytes > 0) {
    // A master whose last line has no line end (written elsewhere) gets one,
    // so that the first line moved stays a line of its own.
    char last = 0;
    master.ReadAt(masterBytes - 1, &last, 1);
    if (last != '\n') writer.WriteRaw(last == '\r' ? "\n" : "\r\n");
  }
  std::string_view line;
  while (run.answerLines.size() < AnswerLinesKept && reader.NextView(line)) {
    run.answerLines.emplace_back(line);
    writer.WriteLine(line);
  }
  reader.CopyRest(writer);
  writer.Flush();
  master.Sync();
}

// One whole move, as archive.h draws it. Throws on any failure; what it holds
// is let go as it unwinds.
void MoveAnswerFile(const dos::Environment& env, RunState& run) {
  run.answerLines.clear();
  dos::File answers = dos::File::Open(run.answerFile, dos::Mode::Input, dos::Share::DenyAll, env);
  dos::File master = dos::File::Open(run.answerArchive, dos::Mode::Random, dos::Share::DenyWrite,
                                     env, WriteTrees(run));
  FinishMove(env, run, master, true);
  const std::uint64_t masterBytes = master.CutAtTextEnd();

  dos::File journal = CreateSideFile(run, QuestionnaireFile::MoveJournal, env);
  try {
    const std::string record = EncodeMoveJournal({masterBytes, answers.Length()});
    journal.WriteAt(0, record.data(), record.size());
    journal.Sync();
    journal.SyncDirectory();
    CopyAnswerLines(run, answers, master, masterBytes);
    answers.RenameTo(SidePath(run, QuestionnaireFile::MovedAnswers), env);
  } catch (...) {
    // Nothing was taken away: the master gives back what it got, and the
    // journal goes. Should that fail too, the journal stays and the next run
    // does it.
    try {
      CutMaster(master, masterBytes);
      journal.Delete();
      journal.SyncDirectory();
    } catch (...) {
    }
    throw;
  }
  answers.SyncDirectory();
  journal.Delete();
  journal.SyncDirectory();
  journal.Close();
  answers.Delete();
}

// Reads the lines of the caller's block after the header by the rule of the
// command line, as the judging read them; false when the file ends inside it.
bool SkipAnswerBlock(dos::TextReader& reader, const RunState& run) {
  std::string_view line;
  if (run.wordCount == LeastWords) {
    do {
      if (!reader.NextView(line)) return false;
    } while (line != ".");
  } else if (run.wordCount == RequiredWords) {
    const double required = LeadingValue(run.requiredAnswers);
    for (double number = 1; number <= required; number += 1)
      if (!reader.NextView(line)) return false;
  }
  return true;
}

void CopyBytes(dos::File& from, std::uint64_t offset, std::uint64_t size, dos::File& to,
               std::uint64_t toOffset) {
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, CopyBufferBytes)),
                     '\0');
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

// One whole removal of the caller's block. Throws on any failure; what it
// holds is let go as it unwinds.
void RemoveBlock(const dos::Environment& env, const RunState& run) {
  dos::File answers = dos::File::Open(run.answerFile, dos::Mode::Input, dos::Share::DenyAll, env);
  dos::TextReader reader(answers, CopyBufferBytes);
  // Found again under the hold: only what is there now is removed. A block
  // that is gone (another node moved the file) or cut short leaves it alone.
  if (!reader.SkipPast("<< " + run.fullName + " >>")) return;
  const std::uint64_t start = reader.LineStart();
  if (!SkipAnswerBlock(reader, run)) return;
  const std::uint64_t end = reader.Offset();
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
  PutNumber(bytes, JournalCheckOffset, JournalCheck(bytes), JournalCheckBytes);
  return bytes;
}

bool DecodeMoveJournal(std::string_view bytes, MoveJournal& journal) {
  if (bytes.size() != MoveJournal::Bytes ||
      bytes.substr(JournalSignatureOffset, JournalSignatureBytes) != JournalSignature ||
      GetNumber(bytes, JournalCheckOffset, JournalCheckBytes) != JournalCheck(bytes))
    return false;
  journal.masterBytes = GetNumber(bytes, JournalMasterOffset, JournalLengthBytes);
  journal.answerBytes = GetNumber(bytes, JournalAnswerOffset, JournalLengthBytes);
  return true;
}

void ArchiveAnswers(Platform& p, RunState& run, int location) {
  Step(p, location, [&] { MoveAnswerFile(p.env, run); });
}

void FinishInterruptedArchive(Platform& p, RunState& run, int location) {
  Step(p, location, [&] {
    if (!dos::FileExists(SidePath(run, QuestionnaireFile::MoveJournal), p.env) &&
        !dos::FileExists(SidePath(run, QuestionnaireFile::MovedAnswers), p.env))
      return;
    const bool answersThere = dos::FileExists(run.answerFile, p.env);
    dos::File master = dos::File::Open(run.answerArchive, dos::Mode::Random, dos::Share::DenyWrite,
                                       p.env, WriteTrees(run));
    FinishMove(p.env, run, master, answersThere);
  });
}

void RemoveCallerBlock(Platform& p, RunState& run, int location) {
  Step(p, location, [&] { RemoveBlock(p.env, run); });
}

}  // namespace upgrade
