// The answer file when another node or the host acts between a run's look
// and its deed, and past the file size limit.

#include "tests/reliability/answer_file_test.h"

namespace {

using namespace answerfiletest;

// ---------------------------------------------------------------------------
// Another node, or the host, acting between this run's look and its deed. The
// run is held by the shim at a chosen call; the test does what the other
// side does meanwhile, then lets the run go on.

// A run held before the n-th call of a kind on a file.
class HeldRun {
 public:
  HeldRun(const GtDir& dir, const std::vector<std::string>& args, const std::string& at,
          const std::map<std::string, std::string>& more = {})
      : sync_(dir.temp / ("held" + std::to_string(counter_++))), out_(sync_ / "screen") {
    fs::create_directories(sync_);
    std::map<std::string, std::string> settings = {{"GT_SHIM_PAUSE_AT", at + ":" + sync_.string()}};
    settings.insert(more.begin(), more.end());
    pid_ = gttest::StartProgram("quorvane", args, gttest::WithFaultShim(dir.Env(), settings),
                                out_.string());
  }
  ~HeldRun() {
    if (pid_ > 0) Finish();
  }
  bool Held() { return gttest::WaitForFile(sync_ / "held", 20000); }
  // Lets it go on; answers its screen once it has ended.
  std::string Finish() {
    WriteBytes(sync_ / "release", "");
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ReadBytes(out_);
  }
  int status() const { return status_; }

 private:
  static inline int counter_ = 0;
  fs::path sync_, out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

const std::string MasterStart = DosLines({"<< PETER PAN >>", "."});

// A writer that takes no share modes (a DOS host in an emulator), in a
// process of its own: it opens file for appending and, delayMs after, writes
// JOHN SMITH's block 5 and ends. Returns once the file is open.
void StartLocklessWriter(const fs::path& file, int delayMs, pid_t& writer) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(ready[0]);
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(ready[1], "r", 1) != 1) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const std::string block = Block("JOHN SMITH", 5);
    const bool whole = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    close(fd);
    _exit(whole ? 0 : 4);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
}

// The writer has ended, its block written whole.
void ExpectWriterWrote(pid_t writer) {
  int writerStatus = 0;
  waitpid(writer, &writerStatus, 0);
  ASSERT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0);
}

// Another node archived the answer file (its own caller's run) after this run
// judged it and wrote the level: the answers are archived, and the run goes
// on to its log line and its end as if it had moved them itself.
TEST(AnswerFileBeside, AnotherNodesArchiveAfterTheLevelWriteIsNoFailure) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::string answers = DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}) + Numbered(1, 3);
  WriteBytes(dir / "ANSWER5.BBS", answers);
  WriteBytes(dir / "ANSWER5.SAV", MasterStart);
  // Its third open of the answer file is the archive's (after the test and the judging).
  HeldRun run(dir, {"5", "A", "B", "0"}, "open:ANSWER5.BBS:3");
  ASSERT_TRUE(run.Held());
  WriteBytes(dir / "ANSWER5.SAV", MasterStart + answers);  // the other node's archive
  fs::remove(dir / "ANSWER5.BBS");
  const std::string screen = run.Finish();
  EXPECT_TRUE(TrueEnd(screen, run.status())) << screen;
  EXPECT_NE(ReadBytes(dir / "QUORVANE.LOG").find("JOHN SMITH upgraded to level B."),
            std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"), MasterStart + answers);
}

// Outcome some judged his block; before the removal another node archived
// the file and the host began a new one with a complete block of his: that
// block is not the one judged, and stays.
TEST(AnswerFileBeside, OutcomeSomeRemovesOnlyTheBlockItJudged) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::string judged = DosLines({"<< JOHN SMITH >>", "", "."}) + Numbered(1, 2);
  const std::string later = DosLines({"<< JOHN SMITH >>", BlockLine(0), "."});
  WriteBytes(dir / "ANSWER5.BBS", judged);
  WriteBytes(dir / "ANSWER5.SAV", MasterStart);
  HeldRun run(dir, {"5", "A", "B", "0"}, "open:ANSWER5.BBS:3");
  ASSERT_TRUE(run.Held());
  WriteBytes(dir / "ANSWER5.SAV", MasterStart + judged);
  fs::remove(dir / "ANSWER5.BBS");
  WriteBytes(dir / "ANSWER5.BBS", later);
  const std::string screen = run.Finish();
  EXPECT_TRUE(TrueEnd(screen, run.status())) << screen;
  EXPECT_NE(screen.find("Only some answers found to Q# 5"), std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.BBS"), later);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"), MasterStart + judged);
}

// The recovery looks for the answer file, finds none, and is held before it
// takes the master; meanwhile the host writes a new answer file and another
// node finishes the old move and begins moving the new file, stopped (killed)
// at its rename. The recovery decides under its holds: the other node's
// copy is its own to undo, so after one more run every block is once.
TEST(AnswerFileBeside, RecoveryDecidesUnderItsHolds) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::string moved = Numbered(1, 5);
  WriteBytes(dir / "ANSWER5.MOV", moved);
  WriteBytes(dir / "ANSWER5.SAV", MasterStart + moved);
  WriteBytes(dir / "ANSWER5.JNL",
             JournalFor(MasterStart.size(), moved.size(), dir / "ANSWER5.MOV"));
  // A caller that the level check declines: his run only finishes the move.
  HeldRun recovering(dir, {"5", "B", "C", "0"}, "open:ANSWER5.SAV:1");
  ASSERT_TRUE(recovering.Held());
  WriteBytes(dir / "ANSWER5.BBS",
             DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}) + Numbered(6, 5));
  int status = -1;
  const std::string other = SpawnRun(
      {"5", "A", "A", "0"},
      gttest::WithFaultShim(dir.Env(), {{"GT_SHIM_FAIL", "rename:ANSWER5.BBS:0:1:kill"}}), status);
  ASSERT_TRUE(gttest::Exists(dir / "ANSWER5.JNL")) << "the other node was not stopped in its move";
  const std::string screen = recovering.Finish();
  EXPECT_TRUE(TrueEnd(screen, recovering.status())) << screen;
  const std::string last = SpawnRun({"5", "A", "A", "0"}, dir.Env(), status);
  EXPECT_TRUE(TrueEnd(last, status)) << last;
  const Tally t = Count(dir, 10);
  Report("recovery beside another node", 3, t);
  ExpectWhole(dir, t);
}

// A writer that takes no share modes (a DOS host in an emulator) has the
// answer file open when a run is stopped after its rename: the file it
// writes is now ANSWER5.MOV. The next run's recovery waits for it as the move
// itself does, until no other descriptor has the file open, and takes up
// the block it writes meanwhile; the same when the recovery finishes a move
// whose copy the master holds whole (and then more), renaming the file
// itself, and when only the side file is left. Each round the writer holds
// the file open a while before it writes.
TEST(AnswerFileBeside, TheRecoveryWaitsForAWriterWithoutLocks) {
  enum Stopped { AfterTheRename, BeforeTheRename, BeforeTheLastDelete };
  const char* const names[] = {"after the rename", "before the rename",
                               "before the side file's deletion"};
  for (const Stopped stopped : {AfterTheRename, BeforeTheRename, BeforeTheLastDelete}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(names[stopped]) + ", round " + std::to_string(round));
      GtDir dir;
      dir.WriteStandardConfig("LAN");
      const std::string moved = Numbered(1, 4);
      const std::string other = Block("WENDY DARLING", 6);
      const fs::path file = dir / (stopped == BeforeTheRename ? "ANSWER5.BBS" : "ANSWER5.MOV");
      WriteBytes(file, moved);
      // After the rename part of the copy had reached the master; before
      // it, all of it, and another program appended to the master since;
      // before the last deletion, all of it, and the journal is gone.
      WriteBytes(dir / "ANSWER5.SAV",
                 MasterStart + (stopped == AfterTheRename    ? moved.substr(0, moved.size() / 2)
                                : stopped == BeforeTheRename ? moved + other
                                                             : moved));
      if (stopped != BeforeTheLastDelete)
        WriteBytes(dir / "ANSWER5.JNL", JournalFor(MasterStart.size(), moved.size(), file));
      pid_t writer = -1;
      ASSERT_NO_FATAL_FAILURE(StartLocklessWriter(file, 150 + 100 * round, writer));
      // A caller that the level check declines: his run only finishes the move.
      int status = -1;
      const std::string screen = SpawnRun({"5", "B", "C", "0"}, dir.Env(), status);
      ASSERT_NO_FATAL_FAILURE(ExpectWriterWrote(writer));
      EXPECT_TRUE(TrueEnd(screen, status)) << screen;
      const Tally t = Count(dir, stopped == BeforeTheRename ? 6 : 5);
      ExpectWhole(dir, t);
      EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.BBS"));
      if (stopped == BeforeTheRename) {
        EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"),
                  MasterStart + moved + other + Block("JOHN SMITH", 5));
      }
    }
  }
}

// A run killed after it wrote the master file (at its rename, or part way
// through the copy), then another program appends to ANSWER5.SAV before the
// next run. The board never stops: with the whole copy in the master the next
// run finishes the move and keeps the appended lines; with part of it no rule
// can decide, so the stopped move is set aside, the error log names it,
// nothing is removed, and every later run serves its caller.
TEST(AnswerFileBeside, AStoppedMoveNeverStopsTheBoard) {
  struct Case {
    std::string name;
    std::string kill;  // the fault shim's call that the killed run dies at
    bool whole;        // the master held the whole copy when it died
  };
  const Case cases[] = {
      {"killed at the rename", "rename:ANSWER5.BBS:0:1:kill", true},
      {"killed inside the copy", "write:ANSWER5.SAV:0:2:kill", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    // Larger than the copy's buffer, so that the copy takes several writes.
    const std::string answers =
        DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}) + Numbered(1, 12000);
    WriteBytes(dir / "ANSWER5.BBS", answers);
    WriteBytes(dir / "ANSWER5.SAV", MasterStart);
    int status = -1;
    SpawnRun({"5", "A", "B", "0"}, gttest::WithFaultShim(dir.Env(), {{"GT_SHIM_FAIL", c.kill}}),
             status);
    ASSERT_TRUE(gttest::Exists(dir / "ANSWER5.JNL")) << "the run was not stopped in its move";
    const std::string appended = Block("WENDY DARLING", 12001);
    WriteBytes(dir / "ANSWER5.SAV", ReadBytes(dir / "ANSWER5.SAV") + appended);
    const std::string masterBefore = ReadBytes(dir / "ANSWER5.SAV");
    // Callers whom the level check declines (his level is B now), then MARY
    // JONES, who has answered nothing: each run ends as it should.
    for (int run = 0; run < 2; ++run) {
      const std::string screen = SpawnRun({"5", "A", "B", "0"}, dir.Env(), status);
      EXPECT_TRUE(TrueEnd(screen, status)) << screen;
    }
    dir.WriteCaller("1 MARY JONES");
    const std::string screen = SpawnRun({"5", "A", "B", "0"}, dir.Env(), status);
    EXPECT_TRUE(TrueEnd(screen, status)) << screen;
    EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.JNL"));
    EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.MOV"));
    const std::string errors = ReadBytes(dir / "QUORVANE.ERR");
    if (c.whole) {
      EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.BBS"));
      EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"), MasterStart + answers + appended);
      EXPECT_EQ(errors.find("set aside"), std::string::npos) << errors;
    } else {
      EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"), masterBefore);
      EXPECT_EQ(ReadBytes(dir / "ANSWER5.BBS"), answers);
      EXPECT_TRUE(gttest::Exists(dir / "ANSWER5.J00"));
      EXPECT_NE(errors.find("the stopped move is set aside as D:\\GT\\ANSWER5.J00"),
                std::string::npos)
          << errors;
      EXPECT_EQ(errors.find("Error #"), std::string::npos) << errors;
    }
  }
}

// A real run of a built program behind prefix (setpriv and its words):
// answers its screen (standard output) and sets its exit status.
std::string RunUnder(const std::vector<std::string>& prefix, const std::string& program,
                     const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, int& status) {
  std::vector<std::string> argv = prefix;
  argv.push_back(gttest::BinaryPath(program));
  argv.insert(argv.end(), args.begin(), args.end());
  const gttest::ProgramResult result = gttest::RunCommand(argv, env);
  status = result.exitStatus;
  return result.out;
}

// The DOSBox layout: the emulator runs as a user of its own, which owns the
// answer file it writes, and quorvane runs as the service's user. The lease
// that tells the take-up when the writer has let go is given on another's
// file only with CAP_LEASE, which the door's unit gives the programs it
// starts: with it, a writer without share modes that holds the file open
// through the move loses no block. Without it gtview check, run as that user,
// says what remains (and the run falls back to the quiet period, measured
// here, not asserted: it depends on the writer's pace).
TEST(AnswerFileLease, TheDosBoxLayoutsOwnersAndTheCapabilityThatGrantsLeases) {
  constexpr uid_t EmulatorUid = 4242;
  const std::vector<std::string> asService = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups", "--"};
  const std::vector<std::string> withLease = {"setpriv",
                                              "--reuid=nobody",
                                              "--regid=nogroup",
                                              "--clear-groups",
                                              "--inh-caps=+lease",
                                              "--ambient-caps=+lease",
                                              "--"};
  struct Figures {
    int runs = 0, lost = 0;
  };
  std::map<bool, Figures> figures;
  // scripts/soak-answers runs thirty rounds of each.
  const int rounds = std::max(3, Setting("GT_SOAK_RUNS", 30) / 10);
  for (const bool lease : {true, false}) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(lease ? "with" : "without") + " CAP_LEASE, round " +
                   std::to_string(round));
      GtDir dir;
      dir.WriteStandardConfig("LAN");
      WriteBytes(dir / "ANSWER5.BBS",
                 DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}) + Numbered(1, 4));
      WriteBytes(dir / "ANSWER5.SAV", MasterStart);
      // Every file and directory open to the service's user; the answer
      // file the emulator's.
      for (const auto& entry : fs::recursive_directory_iterator(dir.temp.path()))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : fs::perms(0666));
      fs::permissions(dir.temp.path(), fs::perms::all);
      ASSERT_EQ(chown((dir / "ANSWER5.BBS").c_str(), EmulatorUid, EmulatorUid), 0);
      if (round == 0) {
        int status = -1;
        const std::string check =
            RunUnder(lease ? withLease : asService, "gtview", {"check", "5"}, dir.Env(), status);
        const bool warned = check.find("may not take a kernel lease") != std::string::npos;
        EXPECT_EQ(warned, !lease) << check;
      }
      // It writes 50 ms to 1.5 s after it opened the file, in a spread of steps.
      pid_t writer = -1;
      ASSERT_NO_FATAL_FAILURE(
          StartLocklessWriter(dir / "ANSWER5.BBS", 50 + (round * 397) % 1450, writer));
      int status = -1;
      const std::string screen = RunUnder(lease ? withLease : asService, "quorvane",
                                          {"5", "A", "A", "0"}, dir.Env(), status);
      ASSERT_NO_FATAL_FAILURE(ExpectWriterWrote(writer));
      EXPECT_TRUE(TrueEnd(screen, status)) << screen;
      EXPECT_NE(screen.find("All of Q#5 was answered."), std::string::npos) << screen;
      EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.BBS"));
      const Tally t = Count(dir, 5);
      ++figures[lease].runs;
      figures[lease].lost += t.lost;
      EXPECT_EQ(t.duplicated, 0);
      if (lease) {
        EXPECT_EQ(t.lost, 0);
      }
    }
  }
  for (const bool lease : {true, false})
    std::printf(
        "lease %s CAP_LEASE: %d runs beside a writer that writes 50 ms to 1.5 s after "
        "it opened the file, %d blocks lost\n",
        lease ? "with" : "without", figures[lease].runs, figures[lease].lost);
}

// A write past the file-size limit (ulimit -f) fails as a full disk does:
// failure 61 through the error trap, on the screen and in the error log; the
// answer file and the master file as they were, the level on record.
TEST(AnswerFileLimits, AWritePastTheFileSizeLimitIsAFullDisk) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::string answers = DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}) + Numbered(1, 8000);
  WriteBytes(dir / "ANSWER5.BBS", answers);
  WriteBytes(dir / "ANSWER5.SAV", MasterStart);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = 64 * 1024;  // the answers are about 300 KiB
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  int status = -1;
  const std::string screen = SpawnRun({"5", "A", "B", "0"}, dir.Env(), status);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(status, 0);
  EXPECT_NE(screen.find("Error # 61 has occured on line  3187."), std::string::npos) << screen;
  EXPECT_NE(ReadBytes(dir / "QUORVANE.ERR").find("Error # 61 has occured on line  3187."),
            std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.BBS"), answers);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"), MasterStart);
  for (const char* side : SideFiles) EXPECT_FALSE(gttest::Exists(dir / side)) << side;
  EXPECT_NE(ReadBytes(dir / "QUORVANE.LOG").find("JOHN SMITH upgraded to level B."),
            std::string::npos);
}

}  // namespace
