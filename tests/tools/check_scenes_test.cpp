// gtview check over whole directories: a drive as spelt, the conversions it
// suggests, a sound directory, every questionnaire found, the demo; it changes
// nothing and waits for no one; a FIFO or a file that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>

#include "tests/reliability/small_disk.h"
#include "tests/support/base_reader.h"
#include "tests/support/gt_fixture.h"
#include "tests/support/immutable.h"
#include "tests/tools/check_test.h"

namespace {

using namespace gtcheck;

// a relative one is named as relative whatever its form.
TEST(GtviewCheck, DriveDirectoryIsTakenAsItIsSpelt) {
  CheckDir upper;
  std::string shouted = upper.t;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.env["DOS_DRIVE_D"] = shouted;
  const gttest::ProgramResult result = upper.Check();
  EXPECT_EQ(result.exitStatus, 2) << result.out;
  ASSERT_FALSE(result.rows.empty());
  EXPECT_EQ(result.rows[0], "FAIL GTPATH D:\\GT: drive D: is " + shouted +
                                ", which does not exist (set DOS_DRIVE_D to the directory that "
                                "is drive D:)")
      << result.out;

  CheckDir dotted;
  const std::string relative = fs::relative(dotted.t).string() + "/GT/..";
  dotted.env["DOS_DRIVE_D"] = relative;
  const gttest::ProgramResult warned = dotted.Check();
  EXPECT_EQ(warned.exitStatus, 1) << warned.out;
  ASSERT_FALSE(warned.rows.empty());
  EXPECT_EQ(
      warned.rows[0].rfind("warn drive D: is " + relative + " (DOS_DRIVE_D), a relative path", 0),
      0u)
      << warned.out;
}

// The command that a warning gives for a UTF-8 file does convert it: run as
// it stands, it leaves code page 437, and the check is then all ok.
TEST(GtviewCheck, SuggestedConversionsWork) {
  struct Case {
    std::string name;
    std::string file;  // in the GT directory
    std::vector<std::string> lines;
    std::string line;  // the line that holds the converted text, as CP437
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<std::string> config = {
      "1", "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP", "", "D:\\GT", "Sysop S\u00FCe",
      "16"};
  std::vector<std::string> configWithMark = config;
  configWithMark[0] = bom + configWithMark[0];
  const Case cases[] = {
      {"template",
       "ACCESS5.SOM",
       {"Sysop Sam", "Hallo", "Gr\u00FC\u00DFe!"},
       "Gr\x81\xE1"
       "e!"},
      {"template with a mark",
       "ACCESS5.SOM",
       {bom + "Sysop Sam", "Hallo", "Gr\u00FC\u00DFe!"},
       "Gr\x81\xE1"
       "e!"},
      {"template of ASCII with a mark", "ACCESS5.ALL", {bom + "Sysop Sam", "Hello", "Hi"}, "Hello"},
      {"configuration", "QUORVANE.CNF", config,
       "Sysop S\x81"
       "e"},
      {"configuration with a mark", "QUORVANE.CNF", configWithMark,
       "Sysop S\x81"
       "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckDir dir;
    WriteBytes(dir.dir / c.file, DosLines(c.lines));
    const std::vector<std::string> complaints = Complaints(dir.Check());
    ASSERT_EQ(complaints.size(), 1u);
    const std::string& warning = complaints[0];
    const std::size_t start = warning.find(": ", warning.find("(convert "));
    ASSERT_NE(start, std::string::npos) << warning;
    const std::string command = warning.substr(start + 2, warning.size() - start - 3);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const gttest::ProgramResult after = dir.Check();
    EXPECT_EQ(after.exitStatus, 0) << after.out;
    const std::string bytes = gttest::ReadBytes(dir.dir / c.file);
    EXPECT_NE(bytes.find("\r\n" + c.line + "\r\n"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find(bom), std::string::npos);
  }
}

// The same directory untouched, and text in code page 437 (not UTF-8), are
// all ok; the lines say what a run will do.
TEST(GtviewCheck, SoundDirectoryIsAllOk) {
  CheckDir dir;
  WriteBytes(dir.dir / "ACCESS5.PUB", DosLines({"Sysop Sam", "Welcome", "M\x81nchen \xC4\xC4"}));
  WriteBytes(dir.dir / "TRAK.BBS", DosLines({"1", "2", "3", "4", "5", "3"}));
  const gttest::ProgramResult result = dir.Check();
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(Complaints(result), std::vector<std::string>{}) << result.out;
  const std::vector<std::string> expected = {
      "ok   drive D: is " + dir.t + " (DOS_DRIVE_D)",
      "ok   GTPATH D:\\GT\\ is " + dir.t + "/GT",
      "ok   D:\\GT\\QUORVANE.CNF: nine lines",
      "ok   D:\\GT\\QUORVANE.CNF line 3, public base: D:\\GT\\PUBLIC\\",
      "ok   D:\\GT\\QUORVANE.CNF line 4, user base: D:\\GT\\USERS\\",
      "ok   D:\\GT\\QUORVANE.CNF line 5, sysop base: D:\\GT\\SYSOP\\",
      "ok   D:\\GT\\QUORVANE.CNF line 6: LAN mode off",
      "ok   D:\\GT\\QUORVANE.CNF line 8, sysop: Sysop Sam",
      "ok   D:\\GT\\QUORVANE.CNF line 9: host version 16, ten messages to a group file",
      "ok   D:\\GT\\GT.CNF: present",
      "ok   D:\\GT\\GTUSER.BBS: the caller is JOHN SMITH",
      "ok   D:\\GT\\TRAK.BBS: quick index, record 3",
      "ok   D:\\GT\\USER.CTL: 4 records, the quick index's record 3 has level A, writable",
      "ok   D:\\GT\\PUBLIC\\MESSAGE.CTL: 1 header, last number 1, room for 32766 more",
      "ok   D:\\GT\\PUBLIC\\GTMSGS: message 2 goes to 00001.MES",
      "ok   D:\\GT\\USERS\\MESSAGE.CTL: 1 header, last number 1, room for 32766 more",
      "ok   D:\\GT\\USERS\\GTMSGS: message 2 goes to 00001.MES",
      "ok   D:\\GT\\SYSOP\\MESSAGE.CTL: 1 header, last number 1, room for 32766 more",
      "ok   D:\\GT\\SYSOP\\GTMSGS: message 2 goes to 00001.MES",
      "ok   D:\\GT\\QUORVANE.LOG: not present, created by the first run that logs",
      "ok   D:\\GT\\QUORVANE.ERR: not present, created by the first run that logs",
      "ok   D:\\GT\\ANSWER5.BBS: 1 answer block",
      "ok   D:\\GT\\ANSWER5.SAV: not present, created by the first run with all answers",
      "ok   D:\\GT\\ACCESS5.NON: from 'Sysop Sam', subject 'Hello', 1 line of text",
      "ok   D:\\GT\\ACCESS5.SOM: from 'Sysop Sam', subject 'Hello', 1 line of text",
      "ok   D:\\GT\\ACCESS5.ALL: from 'Sysop Sam', subject 'Hello', 1 line of text",
      "ok   D:\\GT\\ACCESS5.PUB: from 'Sysop Sam', subject 'Welcome', 1 line of text",
  };
  EXPECT_EQ(result.rows, expected);
}

// Without N every questionnaire with a file in the GT directory is checked,
// 5 before 12, whatever the case of the names; with none there is a warning.
TEST(GtviewCheck, WithoutQuestionnaireChecksEveryOneFound) {
  CheckDir dir;
  WriteBytes(dir.dir / "access12.pub", DosLines({"Sysop Sam", "Welcome"}));
  const gttest::ProgramResult all = dir.Check({"check"});
  std::vector<std::string> questionnaireLines;
  for (const std::string& row : all.rows)
    if (row.find("ANSWER") != std::string::npos || row.find("ACCESS") != std::string::npos)
      questionnaireLines.push_back(row.substr(0, row.find(':', 8)));
  EXPECT_EQ(
      questionnaireLines,
      (std::vector<std::string>{
          "ok   D:\\GT\\ANSWER5.BBS", "ok   D:\\GT\\ANSWER5.SAV", "ok   D:\\GT\\ACCESS5.NON",
          "ok   D:\\GT\\ACCESS5.SOM", "ok   D:\\GT\\ACCESS5.ALL", "ok   D:\\GT\\ACCESS5.PUB",
          "ok   D:\\GT\\ANSWER12.BBS", "ok   D:\\GT\\ANSWER12.SAV", "warn D:\\GT\\ACCESS12.NON",
          "warn D:\\GT\\ACCESS12.SOM", "warn D:\\GT\\ACCESS12.ALL", "ok   D:\\GT\\ACCESS12.PUB"}))
      << all.out;
  EXPECT_EQ(all.exitStatus, 1);

  for (const char* name :
       {"ANSWER5.BBS", "ACCESS5.NON", "ACCESS5.SOM", "ACCESS5.ALL", "access12.pub"})
    fs::remove(dir.dir / name);
  const gttest::ProgramResult none = dir.Check({"check"});
  EXPECT_EQ(Complaints(none),
            std::vector<std::string>{
                "warn D:\\GT\\: no questionnaire's files (ANSWER<N>.BBS, ACCESS<N>.ALL, ...) to "
                "check (give the questionnaire: gtview check N)"});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(dir.Check({"check", "5", "6"}).exitStatus, 2);  // a wrong command line
}

// The directory that scripts/demo runs on is ready for its run.
TEST(GtviewCheck, DemoDirectoryIsAllOk) {
  gttest::TempDir temp;
  const std::string make =
      std::string(GT_SOURCE_DIR) + "/scripts/make-demo-dir '" + temp.path().string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const Env env = {{"DOS_DRIVE_D", temp.path().string()}, {"GTPATH", "D:\\GT"}};
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"check"}, std::vector<std::string>{"check", "5"}}) {
    const gttest::ProgramResult result = gttest::RunProgram("gtview", words, env);
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(Complaints(result), std::vector<std::string>{}) << result.out;
    EXPECT_GE(result.rows.size(), 25u) << result.out;
  }
}

// Every file, its bytes, mode and modification time, and every directory.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string& s = state[fs::relative(entry.path(), dir).generic_string()];
    s = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (entry.is_regular_file()) s += " " + gttest::ReadBytes(entry.path());
  }
  return state;
}

// The check creates, changes and locks nothing: the directory is the same
// afterwards, and while another node holds every file deny-all and locked
// as a whole the check neither waits nor reads anything differently.
TEST(GtviewCheck, ChangesNothingAndWaitsForNoOne) {
  CheckDir dir;
  WriteBytes(dir.dir / "QUORVANE.LOG", DosLines({"old line"}));
  WriteBytes(dir.dir / "ANSWER5.SAV", DosLines({"old answers"}));
  const auto before = Snapshot(dir.dir.temp.path());
  const gttest::ProgramResult alone = dir.Check();
  EXPECT_EQ(alone.exitStatus, 0) << alone.out;
  EXPECT_EQ(Snapshot(dir.dir.temp.path()), before);

  const Env env = dir.env;
  const dos::Environment lookup = [env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  gttest::Holder node([&](std::vector<dos::File>& files) {
    for (const char* path : {"D:\\GT\\QUORVANE.CNF", "D:\\GT\\USER.CTL", "D:\\GT\\GTUSER.BBS",
                             "D:\\GT\\ANSWER5.BBS", "D:\\GT\\ANSWER5.SAV", "D:\\GT\\ACCESS5.ALL",
                             "D:\\GT\\QUORVANE.LOG", "D:\\GT\\SYSOP\\MESSAGE.CTL",
                             "D:\\GT\\USERS\\MESSAGE.CTL", "D:\\GT\\PUBLIC\\MESSAGE.CTL"}) {
      files.push_back(dos::File::Open(path, dos::Mode::Random, dos::Share::DenyAll, lookup));
      files.back().Lock(0, 0xFFFFFFFFu);
    }
  });
  const gttest::ProgramResult held = dir.Check();
  EXPECT_EQ(held.exitStatus, 0) << held.out;
  EXPECT_EQ(held.out, alone.out);
  node.Release();
  EXPECT_EQ(Snapshot(dir.dir.temp.path()), before);
}

// A FIFO in place of a file that a run writes is refused by the run (75), so
// the check names it on that file's item, never "writable" or "not present".
TEST(GtviewCheck, FifoInPlaceOfAWrittenFile) {
  for (const std::string file : {"USER.CTL", "QUORVANE.LOG", "QUORVANE.ERR", "ANSWER5.SAV",
                                 "SYSOP/MESSAGE.CTL", "SYSOP/GTMSGS/00001.MES"}) {
    SCOPED_TRACE(file);
    CheckDir dir;
    fs::remove(dir.dir / file);
    ASSERT_EQ(::mkfifo((dir.dir / file).c_str(), 0600), 0);
    std::string dosPath = "D:\\GT\\" + file;
    std::replace(dosPath.begin(), dosPath.end(), '/', '\\');
    const gttest::ProgramResult result = dir.Check();
    EXPECT_EQ(result.exitStatus, 2) << result.out;
    const std::string line =
        "FAIL " + dosPath + ": " + dir.t + "/GT/" + file + " is a FIFO, not a file (remove it)";
    const std::vector<std::string> complaints = Complaints(result);
    EXPECT_NE(std::find(complaints.begin(), complaints.end(), line), complaints.end())
        << result.out;
  }
}

// Root may write a file whatever its permission bits: what refuses it is an
// immutable file or a read-only mount, and the check finds both without
// writing.
TEST(GtviewCheck, FilesThatCannotBeWritten) {
  {
    CheckDir dir;
    const std::string users = dir.t + "/GT/USER.CTL";
    gttest::Immutable guard(dir.dir / "USER.CTL");
    if (!guard.ok()) GTEST_SKIP() << "chattr +i is not available here";
    const gttest::ProgramResult result = dir.Check();
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(Complaints(result),
              std::vector<std::string>{"FAIL D:\\GT\\USER.CTL: " + users +
                                       " cannot be written: immutable or append-only (lsattr " +
                                       users + "; chattr -i -a " + users + ")"})
        << result.out;
  }
  {
    CheckDir dir;
    gttest::SmallDisk disk(dir.dir.root, 4 << 20);
    if (!disk.mounted() || !disk.RemountReadOnly()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const gttest::ProgramResult result = dir.Check();
    EXPECT_EQ(result.exitStatus, 2);
    const std::string gt = dir.t + "/GT";
    const auto readOnly = [](const std::string& dos, const std::string& host) {
      return "FAIL " + dos + ": " + host +
             " cannot be written: read-only file system (mount it read-write)";
    };
    // The tmpfs is root's and cannot be given to the board's user: gtview,
    // started as root, runs as nobody then, and says what that means for
    // the lease (a warning that no run as the owner would get).
    std::vector<std::string> failures;
    for (const std::string& line : Complaints(result))
      if (line.rfind("FAIL ", 0) == 0) failures.push_back(line);
    EXPECT_EQ(failures, (std::vector<std::string>{
                            readOnly("D:\\GT\\USER.CTL", gt + "/USER.CTL"),
                            readOnly("D:\\GT\\PUBLIC\\MESSAGE.CTL", gt + "/PUBLIC/MESSAGE.CTL"),
                            readOnly("D:\\GT\\PUBLIC\\GTMSGS\\00001.MES", gt + "/PUBLIC/GTMSGS"),
                            readOnly("D:\\GT\\USERS\\MESSAGE.CTL", gt + "/USERS/MESSAGE.CTL"),
                            readOnly("D:\\GT\\USERS\\GTMSGS\\00001.MES", gt + "/USERS/GTMSGS"),
                            readOnly("D:\\GT\\SYSOP\\MESSAGE.CTL", gt + "/SYSOP/MESSAGE.CTL"),
                            readOnly("D:\\GT\\SYSOP\\GTMSGS\\00001.MES", gt + "/SYSOP/GTMSGS"),
                            readOnly("D:\\GT\\QUORVANE.LOG", gt),
                            readOnly("D:\\GT\\QUORVANE.ERR", gt),
                            readOnly("D:\\GT\\ANSWER5.BBS", gt),
                            readOnly("D:\\GT\\ANSWER5.SAV", gt),
                        }))
        << result.out;
  }
}

}  // namespace
