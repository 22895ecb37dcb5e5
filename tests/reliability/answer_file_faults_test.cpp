// The answer file when one file operation fails (the fault shim).
#include "tests/reliability/answer_file_test.h"

namespace {

using namespace answerfiletest;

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

struct FaultPoint {
  std::string call, name;
  bool after = false;
};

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
      points.push_back({call, name});
      const std::string c = call;
      if (c == "rename" || c == "unlink" || c == "write" || c == "fsync")
        points.push_back({call, name, true});
    }
  return points;
}

struct FaultFigures {
  std::atomic<int> runs{0}, faults{0}, blocks{0}, lost{0}, duplicated{0}, broken{0}, untrue{0};
};

// One faulted run and one clean run on a fresh scene; false when the point
// was not met (the shim never fired).
bool RunFaultCase(const FaultScene& scene, const FaultPoint& point, int nth, int err,
                  FaultFigures& figures) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const int blocks = SetScene(dir, scene);
  const fs::path mark = dir.temp / "fired";
  const std::string setting = point.call + ":" + point.name + ":" + std::to_string(err) + ":" +
                              std::to_string(nth) + (point.after ? ":after" : "");
  const std::vector<std::string> args = {"5", "A", "B", "0"};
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
  // A true screen: the run's outcome or an error, never "missing".
  const bool erred = screen.find("Error #") != std::string::npos ||
                     screen.find("in line 20000") != std::string::npos;
  const bool told = screen.find(scene.outcome) != std::string::npos;
  const bool untrue = screen.find("No answers found") != std::string::npos || !(erred || told);
  EXPECT_FALSE(untrue) << screen;
  EXPECT_EQ(status, 0);
  const std::string cleanScreen = SpawnRun(args, dir.Env(), status);
  ++figures.runs;
  EXPECT_TRUE(TrueEnd(cleanScreen, status)) << cleanScreen;
  const Tally t = Count(dir, blocks);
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
  const std::string answers = ReadBytes(dir / "ANSWER5.BBS");
  if (scene.outcome.rfind("Only some", 0) == 0) {
    EXPECT_EQ(answers.find("<< JOHN SMITH >>"), std::string::npos);
  }
  return true;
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
  const bool all =
      std::getenv("GT_SOAK_FAULTS") && std::string(std::getenv("GT_SOAK_FAULTS")) == "all";
  const std::vector<int> errors = {EIO, ESTALE, ENOLCK, ENOSPC};
  const int maxNth = all ? 40 : 6;
  struct Job {
    const FaultScene* scene;
    FaultPoint point;
  };
  std::vector<Job> jobs;
  for (const FaultScene& scene : scenes)
    for (const FaultPoint& point : FaultPoints()) jobs.push_back({&scene, point});
  FaultFigures figures;
  std::atomic<std::size_t> nextJob{0};
  std::atomic<int> turn{0};
  auto work = [&] {
    for (std::size_t j = nextJob++; j < jobs.size(); j = nextJob++) {
      for (int nth = 1; nth <= maxNth; ++nth) {
        bool met = false;
        if (all) {
          for (const int err : errors)
            met = RunFaultCase(*jobs[j].scene, jobs[j].point, nth, err, figures) || met;
        } else {
          const int err = errors[static_cast<std::size_t>(turn++) % errors.size()];
          met = RunFaultCase(*jobs[j].scene, jobs[j].point, nth, err, figures);
        }
        if (!met) break;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  std::printf(
      "faults: %d runs, %d faults injected, %d blocks, %d lost, %d duplicated, %d broken "
      "master lines, %d untrue screens\n",
      figures.runs.load(), figures.faults.load(), figures.blocks.load(), figures.lost.load(),
      figures.duplicated.load(), figures.broken.load(), figures.untrue.load());
  EXPECT_GT(figures.faults.load(), 100);
}

}  // namespace
