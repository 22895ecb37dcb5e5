// gtview check: everything that a run of quorvane for a questionnaire would
// touch, resolved and tested by quorvane's own rules before a caller is on
// line, without creating, changing or locking anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace tools {

enum class Verdict { Ok, Warn, Fail };

// One item: its verdict and a reason that names the file and the fix.
struct Finding {
  Verdict verdict;
  std::string text;
};

// The items of GTPATH and the drive mapping, QUORVANE.CNF as understood, the
// host's files, the three message bases, the logs and, for questionnaire N
// (every one whose files are in the GT directory when N is not given), the
// answer, master and template files.
std::vector<Finding> CheckGtDirectory(const dos::Environment& env,
                                      const std::optional<std::string>& questionnaire);

// The host version on line 9 of the QUORVANE.CNF that GTPATH names, as a run
// would take it; nullopt when GTPATH is not set or names no such file (or a
// file of fewer than nine lines).
std::optional<std::string> ConfiguredHostVersion(const dos::Environment& env);

// "ok   ...", "warn ..." or "FAIL ...".
std::string FindingLine(const Finding& finding);
// 0 when every item is ok, 1 with a warning, 2 with a failure.
int CheckExitStatus(const std::vector<Finding>& findings);

}  // namespace tools
