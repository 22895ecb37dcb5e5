// The screen image for the door's DOS side: the layout of video memory, the
// throttled writes of the file.
#include "platform/console/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct Temp {
  fs::path path;
  Temp() {
    char name[] = "/tmp/gt-image-XXXXXX";
    path = mkdtemp(name);
  }
  ~Temp() { fs::remove_all(path); }
};

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

// Many updates in a short time give few writes, and the latest screen always
// arrives, also when no update follows it.
TEST(ImageFile, ThrottlesAndKeepsTheLatest) {
  Temp t;
  const fs::path file = t.path / "NODE01.SCR";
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
  EXPECT_EQ(Read(file), console::ScreenImage(screen));
  EXPECT_TRUE(image.failure().empty());
}

TEST(ImageFile, FinishWritesTheFinalScreenAtOnce) {
  Temp t;
  const fs::path file = t.path / "NODE01.SCR";
  console::Screen screen;
  console::ImageFile image(file.string(), 5000);
  screen.Follow([&image](const console::Screen& s) { image.Update(s); });
  screen.Print("first");
  screen.Print("last");
  image.Finish(screen);
  EXPECT_EQ(Read(file), console::ScreenImage(screen));
}

TEST(ImageFile, AFailureIsKeptNotThrown) {
  Temp t;
  console::Screen screen;
  console::ImageFile image((t.path / "gone" / "NODE01.SCR").string(), 0);
  image.Update(screen);
  image.Finish(screen);
  EXPECT_NE(image.failure(), "");
}

}  // namespace
