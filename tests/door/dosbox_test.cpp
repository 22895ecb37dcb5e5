// The door end to end: the real GTDOOR.COM in DOSBox (dosbox.h) against the
// real service: the screen it shows, what it reads of the spool, a key in
// its window. The door page's recipe is dosbox_recipe_test.cpp; the statuses
// and the refusals are dosbox_status_test.cpp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "door/protocol.h"
#include "platform/console/image.h"
#include "tests/door/door_support.h"
#include "tests/door/dosbox.h"

namespace gttest {
namespace {

namespace fs = std::filesystem;

// The DOS screen after the door is quorvane's screen model, cell for cell,
// the cursor where the model's is; the caller's level changes; the
// errorlevel is the program's status.
TEST_F(DoorInDosBox, QuestionnaireFiveEndToEnd) {
  DoorDir d;
  Service service(d);
  DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE 5 A B 3");
  ASSERT_TRUE(box.Wait()) << service.Log();
  EXPECT_EQ(box.Level(), 0) << box.ScreenText() << service.Log();
  EXPECT_EQ(d.gt.dir.Users()[2 * 176 + 134], 'B');

  gttest::AnsweredGtDir same;
  gttest::InProcessRun model(same.dir);
  model.Run("5 A B 3");
  const std::string image = console::ScreenImage(model.screen);
  const std::string dos = box.Screen();
  ASSERT_EQ(dos.size(), 4002u);
  for (std::size_t cell = 0; cell < 2000; ++cell) {
    if (dos.substr(cell * 2, 2) == image.substr(cell * 2, 2)) continue;
    ADD_FAILURE() << "row " << cell / 80 + 1 << " column " << cell % 80 + 1 << ":\n"
                  << box.ScreenText();
    break;
  }
  EXPECT_EQ(dos.substr(4000, 2), image.substr(4000, 2)) << "the cursor";
  std::printf("DOSBox run of the door: %lld ms\n", static_cast<long long>(box.elapsedMs()));
}

// What the DOS side read of the spool, from the lines of the fread shim.
struct DosRead {
  std::size_t bytes;
  std::string name;  // NODE01.STA and the like
};
std::vector<DosRead> SpoolReads(const fs::path& log, const fs::path& spool) {
  std::vector<DosRead> reads;
  std::istringstream in(ReadBytes(log));
  const std::string prefix = spool.string() + "/";
  long long ms = 0;
  std::size_t bytes = 0;
  std::string path;
  while (in >> ms >> bytes >> path)
    if (path.rfind(prefix, 0) == 0) reads.push_back({bytes, path.substr(prefix.size())});
  return reads;
}

// The bytes that GTDOOR.COM reads from the spool, counted by a shim in DOSBox
// (one line per DOS read), while door_screen_writer stands in for quorvane
// with a screen that keeps still, then changes one row 30 times, then keeps
// still. A screen that did not change is not read again: once it is shown,
// each timer tick reads the status and the two bytes of the change file's
// generation, under 2 KB a second; a change costs the rows that changed.
// The DOS screen at the end is the last image, cell for cell.
TEST_F(DoorInDosBox, ReadsOnlyWhatChanged) {
  struct Case {
    std::string words;
    int changes;
  };
  for (const Case& c : {Case{"1500 0", 0}, Case{"2000 30", 30}}) {
    SCOPED_TRACE(c.words);
    DoorDir d;
    d.extra = {"quorvane " + gttest::BinaryPath("door_screen_writer")};
    Service service(d);
    const fs::path log = d.gt.dir.temp / "reads.log";
    DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE " + c.words,
               {{"LD_PRELOAD", GT_DOS_READS_SHIM}, {"GT_DOS_READS", log.string()}});
    ASSERT_TRUE(box.Wait()) << service.Log();
    ASSERT_EQ(box.Level(), 0) << box.ScreenText() << service.Log();
    const std::string image = ReadBytes(d.NodeFile(1, "SCR"));
    ASSERT_EQ(image.size(), console::ImageBytes);
    EXPECT_EQ(box.Screen(), image.substr(0, 4002)) << box.ScreenText();
    const std::string changes = ReadBytes(d.NodeFile(1, "GEN"));
    ASSERT_EQ(changes.size(), console::ChangesBytes);
    const int generations =
        static_cast<unsigned char>(changes[0]) + 256 * static_cast<unsigned char>(changes[1]);

    const std::vector<DosRead> reads = SpoolReads(log, d.spool);
    ASSERT_FALSE(reads.empty()) << "no reads seen by the shim";
    // The reads of the image come in batches, one per change seen.
    int batches = 0;
    std::size_t imageBytes = 0;
    std::size_t lastImageRead = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      if (reads[i].name != "NODE01.SCR") continue;
      if (i == 0 || reads[i - 1].name != "NODE01.SCR") ++batches;
      imageBytes += reads[i].bytes;
      lastImageRead = i;
    }
    EXPECT_GE(batches, c.changes == 0 ? 1 : 3);
    EXPECT_LE(batches, generations);
    // The rows drawn (24), the row changed each time and the first whole
    // screen bound the rows read; each batch reads the cursor and beeps too.
    EXPECT_LE(imageBytes, (25u + 24u + static_cast<unsigned>(c.changes)) * 160u +
                              4u * static_cast<unsigned>(batches));
    // After the last change was shown: nothing but the status and the
    // generation, a tick at a time (one status read a tick).
    int ticks = 0;
    std::size_t idleBytes = 0;
    for (std::size_t i = lastImageRead + 1; i < reads.size(); ++i) {
      if (reads[i].name == "NODE01.STA") ++ticks;
      if (reads[i].name == "NODE01.GEN") {
        EXPECT_EQ(reads[i].bytes, 2u);
      }
      idleBytes += reads[i].bytes;
    }
    EXPECT_GE(ticks, 15) << "the DOS side read the image until the end";
    EXPECT_LE(static_cast<double>(idleBytes) / std::max(ticks, 1) * 18.2, 2048.0);
    std::printf("%s: %d image reads for %d images, %zu bytes; idle %.0f bytes a second\n",
                c.words.c_str(), batches, generations, imageBytes,
                static_cast<double>(idleBytes) / std::max(ticks, 1) * 18.2);
  }
}

// A key pressed in the DOS window ends quorvane's wait for a file that
// another node holds: the waiting line comes again at once, not a second
// later. When the file is free the run goes on to its end.
TEST_F(DoorInDosBox, AKeyInTheDosWindowEndsALockWait) {
  ASSERT_TRUE(HaveProgram("Xvfb") && HaveProgram("xdotool")) << "scripts/setup build test";
  XServer x;
  ASSERT_NE(x.display(), "");
  DoorDir d;
  auto holder = std::make_unique<gttest::HeldDenyAll>(d.gt.dir, "USER.CTL", dos::Mode::Random);
  Service service(d);
  DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE 5 A B 3",
             std::map<std::string, std::string>{{"DISPLAY", x.display()}});
  auto waitingLines = [&] {
    const std::string image = ReadBytes(d.NodeFile(1, "SCR"));
    int lines = 0;
    for (std::size_t row = 0; row < 25 && image.size() >= 4000; ++row) {
      std::string text;
      for (std::size_t c = 0; c < 80; ++c) text += image[(row * 80 + c) * 2];
      if (text.find("Network has file locked") != std::string::npos) ++lines;
    }
    return lines;
  };
  auto waitForLines = [&](int n, int timeoutMs) {
    for (const std::int64_t end = gttest::SteadyMs() + timeoutMs; gttest::SteadyMs() < end;
         usleep(2000))
      if (gttest::Exists(d.NodeFile(1, "SCR")) && waitingLines() >= n) return true;
    return false;
  };
  ASSERT_TRUE(waitForLines(1, 10000))
      << service.Log() << box.Output() << "on display " << x.display();
  const std::int64_t firstMs = gttest::SteadyMs();
  for (int key = 1; key <= 3; ++key) {
    ASSERT_TRUE(x.Key("Return"));
    ASSERT_TRUE(waitForLines(1 + key, 3000)) << key;
  }
  // Without the keys, four lines take three seconds.
  EXPECT_LT(gttest::SteadyMs() - firstMs, 2000);
  holder->Release();
  ASSERT_TRUE(box.Wait());
  EXPECT_EQ(box.Level(), 0);
  EXPECT_EQ(d.gt.dir.Users()[2 * 176 + 134], 'B');
}

}  // namespace
}  // namespace gttest
