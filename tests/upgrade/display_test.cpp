// Centring a line on the screen model, and a text too long to centre going to
// the error trap.
#include "upgrade/display.h"

#include <gtest/gtest.h>

#include "tests/support/gt_fixture.h"

namespace {

using gttest::GtDir;
using gttest::InProcessRun;
using upgrade::RunEnd;

// Pins the column at which CenterPrint starts a text, the row it leaves the cursor on, and the way
// a text too long to centre ends the run through the error trap, on the screen and in
// QUORVANE.ERR.
TEST(CenterPrint, ColumnsFollowTheHalfToEvenRule) {
  struct Case {
    std::size_t length;
    int column;
  };
  // The column is 39 - length / 2, halves going to the even number: length 1 gives 38.5 and so 38,
  // length 3 gives 37.5 and also 38.
  for (Case c : {Case{0, 39},
                 {1, 38},
                 {2, 38},
                 {3, 38},
                 {4, 37},
                 {5, 36},
                 {6, 36},
                 {7, 36},
                 {28, 25},
                 {25, 26},
                 {75, 2},
                 {76, 1}}) {
    GtDir dir;
    InProcessRun run(dir);
    upgrade::RunContext context = run.MakeContext();
    std::string text(c.length, 'x');
    upgrade::CenterPrint(context, text, 22, 1);
    EXPECT_EQ(run.screen.row(), 23) << c.length;
    if (c.length > 0) {
      EXPECT_EQ(run.TextAt(22, c.column, c.length), text) << c.length;
      // At column 1 there is no cell to the left, so the text's own first cell is read instead.
      EXPECT_EQ(run.screen.At(22, c.column - 1 > 0 ? c.column - 1 : 1).ch, c.column > 1 ? ' ' : 'x')
          << c.length;
    }
  }
}

TEST(CenterPrint, TextOf77CharactersIsFailure5AtTheCallingStep) {
  GtDir dir;
  InProcessRun run(dir);
  upgrade::RunContext context = run.MakeContext();
  // 39 - 38.5 = 0.5 rounds to column 0, which is off the screen.
  EXPECT_THROW(upgrade::CenterPrint(context, std::string(77, 'x'), 22, 169), RunEnd);
  EXPECT_EQ(run.Row(2), "Error # 5 has occured on line  169.");
  EXPECT_EQ(run.Row(3), "Please inform author.");
  EXPECT_EQ(run.ColorAt(2, 1), 12);
  EXPECT_EQ(run.Row(22), "");
  std::string err = gttest::ReadBytes(dir / "QUORVANE.ERR");
  EXPECT_EQ(err, "05-02-1994 09:07- Error # 5 has occured on line  169.\r\n");
}

}  // namespace
