// The error trap and the step wrapper: the report of each case, the wait and
// retry of a locked file, the fatal report.
#include "upgrade/step.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/gt_fixture.h"

namespace {

using gttest::GtDir;
using gttest::InProcessRun;
using upgrade::RunEnd;

TEST(ErrorTrap, MessagesOfEachCase) {
  struct Case {
    int code;
    int location;
    std::vector<std::string> rows;  // rows 3 on
    bool logged;
  };
  const std::vector<Case> cases = {
      {53, 77, {"Error # 53 has occured on line  77.", "Please inform author."}, true},
      {62, 125, {"Error # 62 has occured on line  125.", "Please inform author."}, true},
      {62,
       79,
       {"Your Configuration file is too short.  Please check the documentation and",
        "compare it with your QUORVANE.CNF file."},
       false},
      {62,
       81,
       {"Your Configuration file is too short.  Please check the documentation and",
        "compare it with your QUORVANE.CNF file."},
       false},
      {62, 82, {"Error # 62 has occured on line  82.", "Please inform author."}, true},
      {-3, -7, {"Error #-3 has occured on line -7.", "Please inform author."}, true},
  };
  for (const Case& c : cases) {
    GtDir dir;
    InProcessRun run(dir);
    upgrade::RunContext context = run.MakeContext();
    context.screen.Print("");
    EXPECT_THROW(upgrade::ErrorTrap(context, c.code, c.location), RunEnd);
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      EXPECT_EQ(run.Row(static_cast<int>(i) + 3), c.rows[i]) << c.code << " " << c.location;
    EXPECT_EQ(run.ColorAt(3, 1), 12);
    std::string err = gttest::ReadBytes(dir / "QUORVANE.ERR");
    if (c.logged)
      EXPECT_EQ(err, "05-02-1994 09:07- " + c.rows[0] + "\r\n");
    else
      EXPECT_EQ(err, "");
  }
}

// A step that another node holds up for holdMs: the waiting line when the
// wait begins and once more per further full second, quiet retries in
// between at most RetryMs apart, so the step goes through within RetryMs of
// the release; a key press ends a wait, and the next failure begins another.
TEST(ErrorTrap, LockedFileWaitsWithALinePerSecondAndRetriesQuietly) {
  struct Case {
    std::int64_t holdMs;
    int keyAtPause;  // the pause that a key press ends; 0 for none
    int lines;
  };
  const Case cases[] = {
      {1, 0, 1},    {60, 0, 1},   {1000, 0, 1}, {1001, 0, 2},
      {5000, 0, 5}, {5001, 0, 6}, {100, 2, 2},  {2500, 60, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holdMs);
    GtDir dir;
    InProcessRun run(dir);
    upgrade::RunContext context = run.MakeContext();
    int pauses = 0;
    int longestPauseMs = 0;
    context.pause = [&](int waitMs, int) {
      longestPauseMs = std::max(longestPauseMs, waitMs);
      run.clockMs += waitMs;
      return ++pauses == c.keyAtPause;
    };
    upgrade::Step(context, 124, [&] {
      if (run.clockMs < c.holdMs) throw upgrade::Failure(70);
    });
    EXPECT_GE(run.clockMs, c.holdMs);
    EXPECT_LT(run.clockMs, c.holdMs + upgrade::RetryMs);
    EXPECT_LE(longestPauseMs, upgrade::RetryMs);
    for (int row = 1; row <= c.lines; ++row)
      EXPECT_EQ(run.Row(row), "Network has file locked... waiting to unlock") << row;
    EXPECT_EQ(run.Row(c.lines + 1), "");
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
  }
}

// A failure that names its conflict waits on the lock itself: one pause to
// the next waiting line, ended early when the other node lets go (or by a
// key), never the quiet tries of RetryMs.
TEST(ErrorTrap, ANamedConflictIsWaitedOnUntilReleasedOrTheNextLine) {
  struct Case {
    std::int64_t holdMs;
    int keyAtPause;  // the pause that a key press ends; 0 for none
    int lines;
    int pauses;
  };
  const Case cases[] = {{1, 0, 1, 1},    {1000, 0, 1, 1}, {1001, 0, 2, 2},
                        {2500, 0, 3, 3}, {2500, 1, 3, 3}, {2500, 2, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holdMs);
    SCOPED_TRACE(c.keyAtPause);
    GtDir dir;
    gttest::WriteBytes(dir / "USER.CTL", std::string(176, 'u'));
    const std::string host = (dir / "USER.CTL").string();
    dos::File holder = dos::File::Open(host, dos::Mode::Random, dos::Share::DenyNone,
                                       dos::ProcessEnvironment(), {"/"});
    holder.Lock(0, 176);
    InProcessRun run(dir);
    upgrade::RunContext context = run.MakeContext();
    int pauses = 0;
    context.pause = [&](int waitMs, int readyFd) {
      EXPECT_GE(readyFd, 0) << "paused RetryMs on a conflict that can be waited on";
      EXPECT_LE(waitMs, upgrade::WaitLineMs);
      // The other node lets go at holdMs: the wait ends then.
      const std::int64_t endMs = std::min<std::int64_t>(run.clockMs + waitMs, c.holdMs);
      run.clockMs = ++pauses == c.keyAtPause ? run.clockMs + waitMs / 2 : endMs;
      return pauses == c.keyAtPause;
    };
    upgrade::Step(context, 124, [&] {
      if (run.clockMs < c.holdMs) throw dos::ConflictFailure(dos::Conflict{host, 0, false});
    });
    EXPECT_EQ(run.clockMs, c.holdMs);
    EXPECT_EQ(pauses, c.pauses);
    for (int row = 1; row <= c.lines; ++row)
      EXPECT_EQ(run.Row(row), "Network has file locked... waiting to unlock") << row;
    EXPECT_EQ(run.Row(c.lines + 1), "");
  }
}

TEST(ErrorTrap, ErrorLogHeldByAnotherNodeGivesTheFatalReport) {
  GtDir dir;
  gttest::WriteBytes(dir / "QUORVANE.ERR", "");
  gttest::Holder other([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open((dir / "QUORVANE.ERR").string(), dos::Mode::Append,
                                    dos::Share::Compatibility, dos::ProcessEnvironment(), {"/"}));
  });
  InProcessRun run(dir);
  upgrade::RunContext context = run.MakeContext();
  EXPECT_THROW(upgrade::ErrorTrap(context, 53, 77), RunEnd);
  EXPECT_EQ(run.Row(2), "Error # 53 has occured on line  77.");
  EXPECT_EQ(run.Row(3), "Please inform author.");
  EXPECT_EQ(run.Row(4), "");
  EXPECT_EQ(run.Row(5), "Permission denied in line 20000 of module QUORVANE at address 0000:4E20");
  EXPECT_EQ(run.waits, 0);
}

}  // namespace
