// The moves of the answer stage on ANSWER<N>.BBS and ANSWER<N>.SAV: the
// archive of the whole answer file into the master file, the removal of one
// caller's block (outcome some), and the finishing of an archive that a stop
// cut short. Each is one step: any failure lets go of every file it holds
// before the error trap waits (70) or ends the run, and a retry starts over.
//
// The archive, and why a stop at any instant loses or doubles nothing:
//
//   hold ANSWER<N>.BBS deny-all      nothing is appended unseen from here on
//   hold ANSWER<N>.SAV deny-write    one archive of N at a time; readers may read
//   finish an interrupted move       (below)
//   ANSWER<N>.JNL: the master's length before, synced with its directory
//   copy every line to the master's end (bytes after a Ctrl-Z too), sync
//   rename ANSWER<N>.BBS to ANSWER<N>.MOV, still held; sync the directory
//   delete ANSWER<N>.JNL; sync the directory
//   delete ANSWER<N>.MOV, still held; let go
//
// A later run, under the same holds, reads what is left:
//   journal, no side file   the answer file still holds every line: the master
//                           is cut back to its length before (the move is then
//                           made again, whole); a journal that is not whole was
//                           being written, before any line was copied
//   journal and side file   the move is complete: journal, then side file go
//   side file alone         the move is complete: the side file goes
// No rule needs to tell the old answer file from a new one that the host made
// after the rename: the side file's name says the move happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upgrade/rules/run_state.h"
#include "upgrade/run_context.h"

namespace upgrade {

// Appends every line of the answer file, from its first line, to the end of
// the master file (created when missing), keeps the first 100 of them in
// answerLines and takes the answer file away, as above. Every failure goes to
// the error trap with the given location number.
void ArchiveAnswers(Platform& p, RunState& run, int location);

// Finishes what an archive cut short left behind (nothing when there is no
// journal and no side file). Every failure goes to the error trap with the
// given location number.
void FinishInterruptedArchive(Platform& p, RunState& run, int location);

// Removes from the answer file exactly the lines of the caller's block that
// the judging read (the first "<< fullName >>" header and the answers after
// it, by the rule of the command line), under a deny-all hold: every other
// byte stays. The rest goes to ANSWER<N>.NEW, which then replaces the answer
// file; when nothing else is left, the answer file is deleted.
void RemoveCallerBlock(Platform& p, RunState& run, int location);

// The journal of a move, ANSWER<N>.JNL, 28 bytes: the signature "QVMOVE"
// CR LF (0-7), the master file's length before the move (8-15) and the answer
// file's length when it was taken (16-23), both little-endian, and an FNV-1a
// check of bytes 0-23 (24-27). Only the first length is acted on; the second
// tells a sysop what was being moved.
struct MoveJournal {
  static constexpr std::size_t Bytes = 28;
  std::uint64_t masterBytes = 0;
  std::uint64_t answerBytes = 0;
};
std::string EncodeMoveJournal(const MoveJournal& journal);
// False when the bytes are not a whole journal (one cut short as it was written).
bool DecodeMoveJournal(std::string_view bytes, MoveJournal& journal);

}  // namespace upgrade
