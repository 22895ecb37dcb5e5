// The steps that write the two logs of a run (log_files.h) under their
// location numbers, and the tests for a file that a step needs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "upgrade/log_files.h"
#include "upgrade/run_context.h"

namespace upgrade {

void LogActivity(RunContext& context, std::string_view text, int location);
void LogError(RunContext& context, std::string_view text, int location);

// Returns when the file can be opened for reading (a held one is waited for);
// otherwise reports the missing file on row 22, logs it and ends the run.
// Returns the test's open of the file (as FileExists keeps it), for the step
// that reads the file next; a caller that does not read it lets it close.
// whyMissing, when given, names on standard error the cause of a missing
// file whose directories are all there (RunContext::explain).
dos::File RequireFile(RunContext& context, std::string_view path, int location,
                      const std::function<std::string()>& whyMissing = {});
// RequireFile for a file that the run does not read: only its presence
// counts, so the test holds no share mode (dos::FileExists).
void RequirePresent(RunContext& context, std::string_view path, int location);
// The stop of RequireFile for a file found missing: two beeps, the path in
// upper case and "could not be found - ABORTING" logged and shown on row 22.
[[noreturn]] void MissingFileStop(RunContext& context, std::string_view path, int location);
// True when the file is there: it opens for reading, or it is a device or a
// FIFO, which is there but which the open for reading refuses. A file that is
// there but held by another node so that it cannot be opened is failure 70,
// which the calling step waits on, never false.
// With kept given, a file that is there stays open in *kept: the open for
// reading in the compatibility mode that the test made (dos::FileTest), for
// the step that follows to read the file by, so that it is opened once. The
// caller lets it go before anything else may wait (a run never waits while
// it holds a share), so only a step that comes right after the test takes it.
bool FileExists(RunContext& context, std::string_view path, dos::File* kept = nullptr);
// The kept open of FileExists when it is open, else the file opened for
// reading in the compatibility mode: the open of a step that reads a file
// right after its test.
dos::File OpenTested(RunContext& context, dos::File& kept, std::string_view path);

}  // namespace upgrade
