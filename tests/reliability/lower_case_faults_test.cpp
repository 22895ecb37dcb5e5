// The host's files in lower case (user.ctl, message.ctl, answer5.bbs,
// answer5.sav), which every look-up finds by its other spelling, when one
// file operation fails once (the fault shim, preloaded): among them the look
// at the upper-case spelling, the open of the directory and its read. Only
// "no such file" says that a spelling is absent: a failure on the way to the
// name is a failure of its step. After the faulted run and one clean run no
// upper-case file stands beside its lower-case one (an empty USER.CTL would
// leave every later caller unknown, an empty MESSAGE.CTL every post at 63, a
// new ANSWER5.SAV a master in two), every block is exactly once in
// answer5.bbs or answer5.sav, and the faulted run's screen told the truth.
//
// GT_SOAK_FAULTS=all tries every error at every point (scripts/soak-answers);
// CI gives each point one error, in turn.
#include <filesystem>

#include "tests/reliability/answer_file_test.h"

namespace {

using namespace answerfiletest;

const char* const Bases[] = {"SYSOP", "USERS", "PUBLIC"};

// A move that a stop cut short, which the faulted run finds: the program's
// own side files are in upper case as it makes them.
enum class Stopped { No, InsideTheCopy, AfterTheRename };

struct LowerCaseScene {
  std::string name;
  std::string john;     // his block in the answer file, between numbered blocks
  std::string option;   // 3 posts to all three bases
  std::string outcome;  // what the screen shows when the run succeeds
  Stopped stopped = Stopped::No;
};

// The board in lower case; answers the number of numbered blocks.
int SetLowerCaseBoard(GtDir& dir, const LowerCaseScene& scene) {
  dir.WriteStandardConfig("LAN");
  fs::rename(dir / "USER.CTL", dir / "user.ctl");
  for (const char* base : Bases) fs::rename(dir / base / "MESSAGE.CTL", dir / base / "message.ctl");
  WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hello @FIRST@"}));
  const std::string master = DosLines({"<< PETER PAN >>", "."});
  const int first = scene.stopped == Stopped::AfterTheRename ? 5 : 1;
  const std::string answers = Numbered(first, 2) + scene.john + Numbered(first + 2, 2);
  WriteBytes(dir / "answer5.bbs", answers);
  WriteBytes(dir / "answer5.sav", master);
  if (scene.stopped == Stopped::InsideTheCopy) {
    WriteBytes(dir / "answer5.sav", master + answers.substr(0, answers.size() / 3));
    WriteBytes(dir / "ANSWER5.JNL", JournalFor(master.size(), answers.size(), dir / "answer5.bbs"));
  } else if (scene.stopped == Stopped::AfterTheRename) {
    const std::string moved = Numbered(1, 4);
    WriteBytes(dir / "ANSWER5.MOV", moved);
    WriteBytes(dir / "answer5.sav", master + moved.substr(0, moved.size() / 2));
    WriteBytes(dir / "ANSWER5.JNL", JournalFor(master.size(), moved.size(), dir / "ANSWER5.MOV"));
  }
  return first + 3;
}

struct LowerCasePoint {
  std::string call, name;
  bool after = false;
};

std::vector<LowerCasePoint> LowerCasePoints() {
  std::vector<LowerCasePoint> points;
  // The look at each upper-case spelling, and the directories' opens and reads.
  for (const char* name : {"USER.CTL", "ANSWER5.BBS", "ANSWER5.SAV", "MESSAGE.CTL", "ANSWER5.JNL",
                           "ANSWER5.MOV", "/GT"})
    points.push_back({"look", name});
  for (const char* name : {"/GT", "/SYSOP"}) {
    points.push_back({"getdents", name});
    points.push_back({"open", name});
  }
  // Every other kind on the files by their own spelling.
  const char* calls[] = {"open",  "fstat",  "lock",   "read",     "write",
                         "fsync", "rename", "unlink", "ftruncate"};
  for (const char* call : calls)
    for (const char* name : {"user.ctl", "answer5.bbs", "answer5.sav", "message.ctl"}) {
      points.push_back({call, name});
      const std::string c = call;
      if (c == "rename" || c == "unlink" || c == "write" || c == "fsync")
        points.push_back({call, name, true});
    }
  return points;
}

struct LowerCaseFigures {
  std::atomic<int> runs{0}, faults{0}, lost{0}, duplicated{0}, broken{0}, untrue{0}, spelt{0};
};

bool RunLowerCaseCase(const LowerCaseScene& scene, const LowerCasePoint& point, int nth, int err,
                      LowerCaseFigures& figures) {
  GtDir dir;
  const int blocks = SetLowerCaseBoard(dir, scene);
  const std::string usersBefore = ReadBytes(dir / "user.ctl");
  const fs::path mark = dir.temp / "fired";
  const std::string setting = point.call + ":" + point.name + ":" + std::to_string(err) + ":" +
                              std::to_string(nth) + (point.after ? ":after" : "");
  const std::vector<std::string> args = {"5", "A", "B", scene.option};
  int status = -1;
  const std::string screen =
      SpawnRun(args,
               gttest::WithFaultShim(
                   dir.Env(), {{"GT_SHIM_FAIL", setting}, {"GT_SHIM_FAIL_MARK", mark.string()}}),
               status);
  ++figures.runs;
  if (!gttest::Exists(mark)) return false;
  ++figures.faults;
  SCOPED_TRACE(scene.name + ", " + setting);
  const bool erred = screen.find("Error #") != std::string::npos ||
                     screen.find("in line 20000") != std::string::npos;
  const bool told = screen.find(scene.outcome) != std::string::npos;
  const bool untrue = screen.find("No answers found") != std::string::npos || !(erred || told);
  EXPECT_FALSE(untrue) << screen;
  EXPECT_EQ(status, 0);
  const std::string cleanScreen = SpawnRun(args, dir.Env(), status);
  ++figures.runs;
  EXPECT_TRUE(TrueEnd(cleanScreen, status)) << cleanScreen;
  // No file made under the other spelling, and none of the side files left.
  int spelt = 0;
  std::vector<std::string> upper = {"USER.CTL", "ANSWER5.BBS", "ANSWER5.SAV"};
  for (const char* base : Bases) upper.push_back(std::string(base) + "/MESSAGE.CTL");
  for (const std::string& name : upper) {
    EXPECT_FALSE(gttest::Exists(dir / name)) << name;
    spelt += gttest::Exists(dir / name);
  }
  for (const char* side : SideFiles) EXPECT_FALSE(gttest::Exists(dir / side)) << side;
  EXPECT_EQ(ReadBytes(dir / "user.ctl").size(), usersBefore.size());
  for (const char* base : Bases) EXPECT_EQ(ReadBytes(dir / base / "message.ctl").size() % 128, 0u);
  const Tally t = Count(dir, blocks, "answer5.bbs", "answer5.sav");
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(t.brokenLines, 0);
  if (scene.outcome.rfind("Only some", 0) == 0) {
    EXPECT_EQ(ReadBytes(dir / "answer5.bbs").find("<< JOHN SMITH >>"), std::string::npos);
  }
  figures.untrue += untrue;
  figures.lost += t.lost;
  figures.duplicated += t.duplicated;
  figures.broken += t.brokenLines;
  figures.spelt += spelt;
  return true;
}

TEST(LowerCaseFaults, OneFailedLookOrFileOperationLosesNothingAndTellsTheTruth) {
  const std::vector<LowerCaseScene> scenes = {
      {"all answers, three posts", DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}), "3",
       "All of Q# 5 was answered."},
      {"some answers", DosLines({"<< JOHN SMITH >>", "", "."}), "0",
       "Only some answers found to Q# 5"},
      {"recovery: stopped inside the copy", DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}), "0",
       "All of Q# 5 was answered.", Stopped::InsideTheCopy},
      {"recovery: stopped after the rename", DosLines({"<< JOHN SMITH >>", "", "."}), "0",
       "Only some answers found to Q# 5", Stopped::AfterTheRename},
  };
  const bool all =
      std::getenv("GT_SOAK_FAULTS") && std::string(std::getenv("GT_SOAK_FAULTS")) == "all";
  const std::vector<int> errors = {EIO, ESTALE, ENOLCK};
  const int maxNth = all ? 40 : 6;
  struct Job {
    const LowerCaseScene* scene;
    LowerCasePoint point;
  };
  std::vector<Job> jobs;
  for (const LowerCaseScene& scene : scenes)
    for (const LowerCasePoint& point : LowerCasePoints()) jobs.push_back({&scene, point});
  LowerCaseFigures figures;
  std::atomic<std::size_t> nextJob{0};
  std::atomic<int> turn{0};
  auto work = [&] {
    for (std::size_t j = nextJob++; j < jobs.size(); j = nextJob++) {
      for (int nth = 1; nth <= maxNth; ++nth) {
        bool met = false;
        if (all) {
          for (const int err : errors)
            met = RunLowerCaseCase(*jobs[j].scene, jobs[j].point, nth, err, figures) || met;
        } else {
          const int err = errors[static_cast<std::size_t>(turn++) % errors.size()];
          met = RunLowerCaseCase(*jobs[j].scene, jobs[j].point, nth, err, figures);
        }
        if (!met) break;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  std::printf(
      "lower case: %d runs, %d faults injected, %d lost, %d duplicated, %d broken master lines, "
      "%d untrue screens, %d files made under the other spelling\n",
      figures.runs.load(), figures.faults.load(), figures.lost.load(), figures.duplicated.load(),
      figures.broken.load(), figures.untrue.load(), figures.spelt.load());
  EXPECT_GT(figures.faults.load(), 100);
}

}  // namespace
