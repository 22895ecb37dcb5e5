// The answer file when one file operation fails (the fault shim), in the
// host's upper-case layout and in lower case.
#include <filesystem>
#include <functional>

#include "tests/reliability/answer_file_test.h"

namespace {

using namespace answerfiletest;

// ---------------------------------------------------------------------------
// What both layouts' fault tables share: the point that fails, the faulted
// run and the clean run after it with the checks that hold in any layout,
// and the table's run over every point and error.

struct FaultPoint {
  std::string call, name;
  bool after = false;
};

// The point, and for a call whose effect can land before its error is seen
// (rename, unlink, write, fsync) the same point failed after it is made.
void AddPoint(std::vector<FaultPoint>& points, const std::string& call, const std::string& name) {
  points.push_back({call, name});
  if (call == "rename" || call == "unlink" || call == "write" || call == "fsync")
    points.push_back({call, name, true});
}

struct FaultFigures {
  std::atomic<int> runs{0}, faults{0}, blocks{0}, lost{0}, duplicated{0}, broken{0}, untrue{0},
      spelt{0};
};

// A scene set up in dir, as the faulted run and the clean run see it.
struct FaultRun {
  std::string scene;                   // its name in the failure's trace
  std::vector<std::string> args;       // quorvane's words
  std::string outcome;                 // what the screen shows when the run succeeds
  int blocks = 0;                      // numbered blocks, 1 to blocks
  std::string answerName, masterName;  // the answer file and the master by their spelling
};

// One faulted run at point (its nth call, failing with err) and one clean
// run on the scene in dir; false when the point was not met (the shim never
// fired). The screen told the truth (the outcome or an error, never "No
// answers found"), every block is once in the answer or the master file,
// the master holds whole CR LF lines, no side file is left, and outcome some
// took his block; alsoCheck adds the layout's own checks under the same trace.
bool RunFaulted(const GtDir& dir, const FaultRun& run, const FaultPoint& point, int nth, int err,
                FaultFigures& figures, const std::function<void()>& alsoCheck = {}) {
  const fs::path mark = dir.temp / "fired";
  const std::string setting = point.call + ":" + point.name + ":" + std::to_string(err) + ":" +
                              std::to_string(nth) + (point.after ? ":after" : "");
  int status = -1;
  const std::string screen =
      SpawnRun(run.args,
               gttest::WithFaultShim(
                   dir.Env(), {{"GT_SHIM_FAIL", setting}, {"GT_SHIM_FAIL_MARK", mark.string()}}),
               status);
  ++figures.runs;
  if (!gttest::Exists(mark)) return false;
  ++figures.faults;
  SCOPED_TRACE(run.scene + ", " + setting);
  // A true screen: the run's outcome or an error, never "missing".
  const bool erred = screen.find("Error #") != std::string::npos ||
                     screen.find("in line 20000") != std::string::npos;
  const bool told = screen.find(run.outcome) != std::string::npos;
  const bool untrue = screen.find("No answers found") != std::string::npos || !(erred || told);
  EXPECT_FALSE(untrue) << screen;
  EXPECT_EQ(status, 0);
  const std::string cleanScreen = SpawnRun(run.args, dir.Env(), status);
  ++figures.runs;
  EXPECT_TRUE(TrueEnd(cleanScreen, status)) << cleanScreen;
  const Tally t = Count(dir, run.blocks, run.answerName, run.masterName);
  figures.untrue += untrue;
  figures.blocks += t.blocks;
  figures.lost += t.lost;
  figures.duplicated += t.duplicated;
  figures.broken += t.brokenLines;
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(t.brokenLines, 0);
  for (const char* side : SideFiles) EXPECT_FALSE(gttest::Exists(dir / side)) << side;
  // Outcome some took only his block, and no run took it twice.
  if (run.outcome.rfind("Only some", 0) == 0) {
    EXPECT_EQ(ReadBytes(dir / run.answerName).find("<< JOHN SMITH >>"), std::string::npos);
  }
  if (alsoCheck) alsoCheck();
  return true;
}

// Runs each of the table's jobs at its 1st, 2nd, ... call until one is not
// met (at most 6, or 40 with GT_SOAK_FAULTS=all, which also tries every
// error at every point; else each point gets one error, in turn), on six
// threads. run(job, nth, err) answers whether the point was met.
void RunFaultTable(std::size_t jobs, const std::vector<int>& errors,
                   const std::function<bool(std::size_t job, int nth, int err)>& run) {
  const bool all =
      std::getenv("GT_SOAK_FAULTS") && std::string(std::getenv("GT_SOAK_FAULTS")) == "all";
  const int maxNth = all ? 40 : 6;
  std::atomic<std::size_t> nextJob{0};
  std::atomic<int> turn{0};
  auto work = [&] {
    for (std::size_t j = nextJob++; j < jobs; j = nextJob++) {
      for (int nth = 1; nth <= maxNth; ++nth) {
        bool met = false;
        if (all) {
          for (const int err : errors) met = run(j, nth, err) || met;
        } else {
          met = run(j, nth, errors[static_cast<std::size_t>(turn++) % errors.size()]);
        }
        if (!met) break;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
}

// ---------------------------------------------------------------------------
// One file operation fails once (the fault shim, preloaded), chosen by the
// file's name, the kind of call and which of its calls of that kind, with an
// I/O error, a stale handle, a lock the host cannot take or a full disk; with
// "after" the call is made and the error reported anyway (a network file
// system that lost the reply). Each point is met while judging, moving,
// removing outcome some's block and recovering from each stopped state. After
// the faulted run and one clean run every block is exactly once in
// ANSWER5.BBS or ANSWER5.SAV, the master holds whole CR LF lines, no side
// file is left, and the faulted run's screen told the truth: an error or the
// outcome, never "No answers found" for an answer file that is there.
//
// GT_SOAK_FAULTS=all tries every error at every point (scripts/soak-answers);
// CI gives each point one error, in turn.

// JOHN SMITH's block among other callers' numbered blocks.
struct FaultScene {
  std::string name;
  std::string john;                // his block in the answer file
  int before = 0, after = 0;       // numbered blocks around it
  std::optional<int> movedBlocks;  // a stopped move: ANSWER5.MOV of this many blocks
  bool journal = false;            // a stopped move: ANSWER5.JNL
  bool copiedPart = false;         // the stopped move had copied part of the blocks
  bool rewrite = false;            // a rewrite of outcome some cut short: ANSWER5.NEW
  std::string outcome;             // what the screen shows when the run succeeds
};

// Builds the scene; answers the number of numbered blocks.
int SetScene(const GtDir& dir, const FaultScene& scene) {
  const std::string master = DosLines({"<< PETER PAN >>", "."});
  int next = 1;
  std::string moved;
  if (scene.movedBlocks) {
    moved = Numbered(next, *scene.movedBlocks);
    next += *scene.movedBlocks;
  }
  const std::string answers =
      Numbered(next, scene.before) + scene.john + Numbered(next + scene.before, scene.after);
  next += scene.before + scene.after;
  WriteBytes(dir / "ANSWER5.BBS", answers);
  WriteBytes(dir / "ANSWER5.SAV", master);
  if (scene.movedBlocks) {
    WriteBytes(dir / "ANSWER5.MOV", moved);
    // With its journal the move was still taking up the moved file's lines;
    // without it, every line had reached the master.
    WriteBytes(dir / "ANSWER5.SAV",
               master + (scene.journal ? moved.substr(0, moved.size() / 2) : moved));
    if (scene.journal)
      WriteBytes(dir / "ANSWER5.JNL", JournalFor(master.size(), moved.size(), dir / "ANSWER5.MOV"));
  } else if (scene.journal) {
    // Stopped inside the copy of the answer file itself.
    const std::string part = scene.copiedPart ? answers.substr(0, answers.size() / 3) : "";
    WriteBytes(dir / "ANSWER5.SAV", master + part);
    WriteBytes(dir / "ANSWER5.JNL", JournalFor(master.size(), answers.size(), dir / "ANSWER5.BBS"));
  }
  if (scene.rewrite) WriteBytes(dir / "ANSWER5.NEW", answers.substr(0, answers.size() / 2));
  return next - 1;
}

std::vector<FaultPoint> FaultPoints() {
  std::vector<FaultPoint> points;
  const char* calls[] = {"open",  "fstat",  "lock",   "read",      "write",
                         "fsync", "rename", "unlink", "ftruncate", "look"};
  const char* names[] = {"ANSWER5.BBS", "ANSWER5.SAV", "ANSWER5.JNL",
                         "ANSWER5.MOV", "ANSWER5.NEW", "/GT"};
  for (const char* call : calls)
    for (const char* name : names) {
      if (std::string(name) == "/GT" && std::string(call) != "fsync" && std::string(call) != "open")
        continue;
      AddPoint(points, call, name);
    }
  return points;
}

TEST(AnswerFileFaults, OneFailedFileOperationLosesNothingAndTellsTheTruth) {
  // His answer is a block line of its own number, 0, which no count takes.
  const std::string complete = DosLines({"<< JOHN SMITH >>", BlockLine(0), "."});
  const std::string incomplete = DosLines({"<< JOHN SMITH >>", "", "."});
  const std::vector<FaultScene> scenes = {
      {"all answers: judged and moved", complete, 3, 3, std::nullopt, false, false, false,
       "All of Q# 5 was answered."},
      {"some answers: his block removed", incomplete, 3, 3, std::nullopt, false, false, false,
       "Only some answers found to Q# 5"},
      {"his block alone, some answers", incomplete, 0, 0, std::nullopt, false, false, false,
       "Only some answers found to Q# 5"},
      {"recovery: stopped inside the copy", complete, 2, 2, std::nullopt, true, true, false,
       "All of Q# 5 was answered."},
      {"recovery: stopped after the rename", complete, 2, 2, 4, true, false, false,
       "All of Q# 5 was answered."},
      {"recovery: the side file alone", complete, 2, 2, 4, false, false, false,
       "All of Q# 5 was answered."},
      {"recovery: a rewrite cut short", incomplete, 2, 2, std::nullopt, false, false, true,
       "Only some answers found to Q# 5"},
  };
  struct Job {
    const FaultScene* scene;
    FaultPoint point;
  };
  std::vector<Job> jobs;
  for (const FaultScene& scene : scenes)
    for (const FaultPoint& point : FaultPoints()) jobs.push_back({&scene, point});
  FaultFigures figures;
  RunFaultTable(jobs.size(), {EIO, ESTALE, ENOLCK, ENOSPC}, [&](std::size_t j, int nth, int err) {
    const FaultScene& scene = *jobs[j].scene;
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    const int blocks = SetScene(dir, scene);
    return RunFaulted(
        dir,
        {scene.name, {"5", "A", "B", "0"}, scene.outcome, blocks, "ANSWER5.BBS", "ANSWER5.SAV"},
        jobs[j].point, nth, err, figures);
  });
  std::printf(
      "faults: %d runs, %d faults injected, %d blocks, %d lost, %d duplicated, %d broken "
      "master lines, %d untrue screens\n",
      figures.runs.load(), figures.faults.load(), figures.blocks.load(), figures.lost.load(),
      figures.duplicated.load(), figures.broken.load(), figures.untrue.load());
  EXPECT_GT(figures.faults.load(), 100);
}

// ---------------------------------------------------------------------------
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

std::vector<FaultPoint> LowerCasePoints() {
  std::vector<FaultPoint> points;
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
    for (const char* name : {"user.ctl", "answer5.bbs", "answer5.sav", "message.ctl"})
      AddPoint(points, call, name);
  return points;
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
  struct Job {
    const LowerCaseScene* scene;
    FaultPoint point;
  };
  std::vector<Job> jobs;
  for (const LowerCaseScene& scene : scenes)
    for (const FaultPoint& point : LowerCasePoints()) jobs.push_back({&scene, point});
  FaultFigures figures;
  RunFaultTable(jobs.size(), {EIO, ESTALE, ENOLCK}, [&](std::size_t j, int nth, int err) {
    const LowerCaseScene& scene = *jobs[j].scene;
    GtDir dir;
    const int blocks = SetLowerCaseBoard(dir, scene);
    const std::string usersBefore = ReadBytes(dir / "user.ctl");
    // No file made under the other spelling, the callers' records and the
    // bases' headers whole.
    const auto spelling = [&] {
      std::vector<std::string> upper = {"USER.CTL", "ANSWER5.BBS", "ANSWER5.SAV"};
      for (const char* base : Bases) upper.push_back(std::string(base) + "/MESSAGE.CTL");
      for (const std::string& name : upper) {
        EXPECT_FALSE(gttest::Exists(dir / name)) << name;
        figures.spelt += gttest::Exists(dir / name);
      }
      EXPECT_EQ(ReadBytes(dir / "user.ctl").size(), usersBefore.size());
      for (const char* base : Bases)
        EXPECT_EQ(ReadBytes(dir / base / "message.ctl").size() % 128, 0u);
    };
    return RunFaulted(dir,
                      {scene.name,
                       {"5", "A", "B", scene.option},
                       scene.outcome,
                       blocks,
                       "answer5.bbs",
                       "answer5.sav"},
                      jobs[j].point, nth, err, figures, spelling);
  });
  std::printf(
      "lower case: %d runs, %d faults injected, %d lost, %d duplicated, %d broken master lines, "
      "%d untrue screens, %d files made under the other spelling\n",
      figures.runs.load(), figures.faults.load(), figures.lost.load(), figures.duplicated.load(),
      figures.broken.load(), figures.untrue.load(), figures.spelt.load());
  EXPECT_GT(figures.faults.load(), 100);
}

}  // namespace
