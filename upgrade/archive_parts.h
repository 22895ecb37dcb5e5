// The parts of the answer stage's moves (archive.h) that its sources share:
// archive_copy.cpp copies lines, archive_recovery.cpp finishes what a stop
// cut short and makes the side files, archive.cpp makes the moves,
// archive_journal.cpp writes and reads the journal. Private to upgrade/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos.h"
#include "upgrade/rules/config.h"
#include "upgrade/rules/run_state.h"
#include "upgrade/run_context.h"

namespace upgrade {

// The path of one of questionnaire N's files.
std::string SidePath(const RunState& run, QuestionnaireFile file);

// What goes before the first moved line: a line end when the master's last
// line has none (written elsewhere), so that the first line moved stays a
// line of its own.
std::string_view LineEndBefore(dos::File& master, std::uint64_t masterBytes);

// Copies the lines of from, beginning at offset fromBytes, to the master at
// masterAt; answers the offset in from after the last byte copied and moves
// masterAt past the bytes written. lines (when given) gets the first lines.
std::uint64_t CopyLines(dos::File& from, std::uint64_t fromBytes, dos::File& master,
                        std::uint64_t& masterAt, std::string_view before,
                        std::vector<std::string>* lines);

// How the master's bytes after masterBytes stand to what a move of from
// writes: its start (all of it, or none), with, for takeUp, the rest then
// written and synced; all of it and then more (written by someone else after
// the move's copy); or neither (a master shorter than masterBytes, or bytes
// that differ), which does not fit. fromRead is how far from was read, for a
// fit.
enum class MasterFit { None, Start, WholeThenMore };
MasterFit MasterHolds(dos::File& from, dos::File& master, std::uint64_t masterBytes, bool takeUp,
                      std::uint64_t& fromRead);

// After the rename: whatever a writer that takes no share modes appended to
// the moved file since it was copied (up to copied) goes to the master at
// masterAt too, until no other descriptor on this machine has the file open,
// or, where the host cannot tell, until the file has stayed unchanged for
// QuietMs.
void TakeUpGrowth(RunContext& context, dos::File& moved, dos::File& master, std::uint64_t copied,
                  std::uint64_t masterAt);

// size bytes of from at offset, to to at toOffset, as they are.
void CopyBytes(dos::File& from, std::uint64_t offset, std::uint64_t size, dos::File& to,
               std::uint64_t toOffset);

// The master file cut back to its length before a move.
void CutMaster(dos::File& master, std::uint64_t masterBytes);

// Whether file is open and is the file of that device and file number.
bool IsFile(const dos::File& file, std::uint64_t device, std::uint64_t inode);

// The names of the journal and the moved file as FinishMove found them free,
// looked at under the master's hold, under which no other node makes or
// takes them: the move that follows under the same hold makes the journal
// and renames the answer file to them without looking again. Empty where
// the name was not free (FinishMove took away what was there).
struct FreeSideNames {
  std::optional<dos::Name> journal;
  std::optional<dos::Name> moved;
};

// Under the holds of the answer file (when it is there) and of the master
// file: finishes what a move or a rewrite cut short left behind (see
// archive.h). Nothing is acted on that the files do not show. The side
// files' names are looked at once, as at one moment.
FreeSideNames FinishMove(RunContext& context, const RunState& run, dos::File& master,
                         dos::File& answers);

// A side file of the move's own, made new under the holds: a stale entry of
// its name (a side file a stopped run left, or a link put there) is taken
// away first, so the new one is never opened through what was there. free,
// when given, is the name as found free under the same holds.
dos::File CreateSideFile(const RunState& run, QuestionnaireFile file, const dos::Environment& env,
                         const std::optional<dos::Name>& free = std::nullopt);

}  // namespace upgrade
