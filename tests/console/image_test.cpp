// The screen image for the door's DOS side: the layout of video memory, the
// throttled writes of the file.
#include "platform/console/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/gt_fixture.h"

namespace {

namespace fs = std::filesystem;

using gttest::ReadBytes;
using gttest::TempDir;

TEST(ScreenImage, IsTheLayoutOfVideoMemoryThenCursorAndBeeps) {
  console::Screen screen;
  screen.SetColor(14);
  screen.Locate(3, 79);
  screen.Print("AB\x01", false);  // wraps to row 4 after column 80
  screen.SetColor(12);
  screen.Beep();
  screen.Beep();
  const std::string image = console::ScreenImage(screen);
  ASSERT_EQ(image.size(), 4004u);
  const auto at = [](int row, int column) {
    return static_cast<std::size_t>(((row - 1) * 80 + column - 1) * 2);
  };
  EXPECT_EQ(image[at(3, 79)], 'A');
  EXPECT_EQ(image[at(3, 79) + 1], 14);
  EXPECT_EQ(image[at(3, 80)], 'B');
  EXPECT_EQ(image[at(4, 1)], '\x01');
  EXPECT_EQ(image[at(4, 1) + 1], 14);
  EXPECT_EQ(image[at(1, 1)], ' ');
  EXPECT_EQ(image[at(1, 1) + 1], 7);
  EXPECT_EQ(image[4000], 3);  // row 4, 0-based
  EXPECT_EQ(image[4001], 1);  // column 2
  EXPECT_EQ(image[4002], 2);
  EXPECT_EQ(image[4003], 0);
}

TEST(ChangesPath, IsTheImagesNameWithTheExtensionGen) {
  const std::pair<std::string, std::string> cases[] = {
      {"/spool/NODE01.SCR", "/spool/NODE01.GEN"},
      {"NODE01.SCR", "NODE01.GEN"},
      {"/spool.d/SCREEN", "/spool.d/SCREEN.GEN"},
      {"/spool/NODE01.GEN", "/spool/NODE01.GEN.GEN"},
  };
  for (const auto& [image, changes] : cases) EXPECT_EQ(console::ChangesPath(image), changes);
}

// The generation counts every image; a row keeps the generation of the
// image in which it last changed; a move of the cursor alone changes no row.
TEST(ImageChanges, GiveEachRowTheGenerationOfItsLastChange) {
  console::Screen screen;
  console::ImageChanges changes;
  const auto field = [](const std::string& record, std::size_t at) {
    return static_cast<unsigned char>(record[at]) +
           256 * static_cast<unsigned char>(record[at + 1]);
  };
  const auto row = [&](const std::string& record, int r) {
    return field(record, console::ChangesRowsOffset + 2 * static_cast<std::size_t>(r - 1));
  };
  std::string record = changes.Next(console::ScreenImage(screen));
  ASSERT_EQ(record.size(), console::ChangesBytes);
  EXPECT_EQ(field(record, 0), 1);
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(row(record, r), 1) << r;
  screen.Locate(12, 5);
  screen.Print("x", false);
  record = changes.Next(console::ScreenImage(screen));
  EXPECT_EQ(field(record, 0), 2);
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(row(record, r), r == 12 ? 2 : 1) << r;
  screen.Locate(1, 1);
  record = changes.Next(console::ScreenImage(screen));
  EXPECT_EQ(field(record, 0), 3);
  EXPECT_EQ(row(record, 12), 2);
  EXPECT_EQ(row(record, 1), 1);
  // A colour alone is a change of the row.
  screen.SetColor(12);
  screen.Locate(25, 80);
  screen.Print("x", false);
  EXPECT_EQ(row(changes.Next(console::ScreenImage(screen)), 25), 4);
  screen.SetColor(14);
  screen.Locate(25, 80);
  screen.Print("x", false);
  EXPECT_EQ(row(changes.Next(console::ScreenImage(screen)), 25), 5);
  // The same image again: a new generation, no row changed.
  record = changes.Next(console::ScreenImage(screen));
  EXPECT_EQ(field(record, 0), 6);
  EXPECT_EQ(row(record, 25), 5);
}

// Many updates in a short time give few writes, and the latest screen always
// arrives, also when no update follows it.
TEST(ImageFile, ThrottlesAndKeepsTheLatest) {
  const TempDir t;
  const fs::path file = t.path() / "NODE01.SCR";
  console::Screen screen;
  console::ImageFile image(file.string(), 200);
  screen.Follow([&image](const console::Screen& s) { image.Update(s); });
  screen.Print("first");
  ASSERT_TRUE(fs::exists(file));  // the first change is written at once
  const auto firstWrite = fs::last_write_time(file);
  for (int i = 0; i < 50; ++i) screen.Print("line " + std::to_string(i));
  // Within the interval the file still shows the first write.
  EXPECT_EQ(fs::last_write_time(file), firstWrite);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(ReadBytes(file), console::ScreenImage(screen));
  EXPECT_TRUE(image.failure().empty());
  // The change file beside it was written after each write of the image:
  // the first screen and the latest, and none between.
  const std::string record = ReadBytes(t.path() / "NODE01.GEN");
  ASSERT_EQ(record.size(), console::ChangesBytes);
  EXPECT_EQ(record.substr(0, 2), std::string("\x02\x00", 2));
}

TEST(ImageFile, FinishWritesTheFinalScreenAtOnce) {
  const TempDir t;
  const fs::path file = t.path() / "NODE01.SCR";
  console::Screen screen;
  console::ImageFile image(file.string(), 5000);
  screen.Follow([&image](const console::Screen& s) { image.Update(s); });
  screen.Print("first");
  screen.Print("last");
  image.Finish(screen);
  EXPECT_EQ(ReadBytes(file), console::ScreenImage(screen));
}

TEST(ImageFile, AFailureIsKeptNotThrown) {
  const TempDir t;
  console::Screen screen;
  console::ImageFile image((t.path() / "gone" / "NODE01.SCR").string(), 0);
  image.Update(screen);
  image.Finish(screen);
  EXPECT_NE(image.failure(), "");
}

}  // namespace
