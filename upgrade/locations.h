// The location numbers of quorvane's steps: the line that "Error # .. has
// occured on line .." names, which sysops' notes and the error log quote. One
// constant a step, grouped by stage in run order. A number given to two steps
// on purpose is written once and named again where it is shared, as the other
// constant; tests/upgrade/locations_test.cpp holds that no number is written
// twice.
#pragma once

namespace upgrade::location {

// The run driver (run.cpp).
namespace run {
inline constexpr int FirstLine = 4;
inline constexpr int CommandTail = 10;
inline constexpr int Usage = 39;
inline constexpr int Words = 43;
inline constexpr int LevelRule = 48;
inline constexpr int Weekday = 52;
// The banner's steps: the test for TRAK.BBS, its colour, the banner itself
// and the cursor after it share one line.
inline constexpr int QuickIndexTest = 83;
inline constexpr int BannerColor = QuickIndexTest;
inline constexpr int BannerShow = QuickIndexTest;
inline constexpr int BannerEnd = QuickIndexTest;
inline constexpr int Frame = 92;
inline constexpr int RunStatus = 103;
}  // namespace run

// The configuration stage (config.cpp).
namespace config {
inline constexpr int GtPathRead = 58;
inline constexpr int GtPathStop = 60;
inline constexpr int GtPathLog = 61;
inline constexpr int GtPathSlash = 65;
inline constexpr int FileNames = 67;
inline constexpr int ConfigRequired = 77;
inline constexpr int ConfigOpen = 78;
inline constexpr int ConfigFirstLine = 79;
inline constexpr int ConfigLine = 80;
inline constexpr int ConfigClose = 81;
// GT.CNF is required and the host version tested on the line of the frame.
inline constexpr int HostConfigRequired = run::Frame;
inline constexpr int HostVersionStop = run::Frame;
inline constexpr int UserFile = 102;
inline constexpr int BasesStop = 104;
inline constexpr int BasesLog = 106;
inline constexpr int BasesShow = 107;
inline constexpr int BasesSlash = 110;
}  // namespace config

// The steps that read QUORVANE.CNF: a file that ends there is reported as too
// short, not as error 62.
inline constexpr int FirstConfigurationRead = config::ConfigFirstLine;
inline constexpr int LastConfigurationRead = config::ConfigClose;

// The caller stage (caller.cpp).
namespace caller {
// TRAK.BBS is read on the line of its test.
inline constexpr int QuickIndex = run::QuickIndexTest;
inline constexpr int DropFileRequired = 122;
inline constexpr int DropFileOpen = 124;
inline constexpr int DropFileRead = 125;
inline constexpr int DropFileClose = 126;
inline constexpr int NameSplit = 137;
// The test for USER.CTL, its stop when missing and its open share a line.
inline constexpr int UserFileProbe = 154;
inline constexpr int UserFileMissing = UserFileProbe;
inline constexpr int UserFileOpen = UserFileProbe;
// The length and the read of the quick index's record share a line.
inline constexpr int UserFileLength = 156;
inline constexpr int QuickIndexRecord = UserFileLength;
inline constexpr int UserFileSearch = 158;
inline constexpr int SearchName = 159;
inline constexpr int NotFoundClose = 165;
inline constexpr int NotFoundBeep = 166;
inline constexpr int NotFoundLog = 168;
// The colour and the text of the caller not found share a line.
inline constexpr int NotFoundShow = 169;
inline constexpr int NotFoundColor = NotFoundShow;
inline constexpr int CityField = 176;
inline constexpr int CallerShow = 177;
inline constexpr int LevelTest = 180;
inline constexpr int LevelDeclined = 181;
// The write of the level runs on the lines of the answer stage that call it:
// the lock on the line of the level test, the close on the line after.
inline constexpr int LevelLock = 3040;
inline constexpr int LevelSet = 3041;
inline constexpr int LevelWrite = 3042;
inline constexpr int UserFileClose = 3043;
inline constexpr int DeclinedClose = UserFileClose;
}  // namespace caller

// The answer stage (answers.cpp; archive*.cpp run under these numbers).
namespace answers {
// An interrupted archive is finished on the line of the answer-file test.
inline constexpr int AnswerFileTest = 185;
inline constexpr int SettleAnswerFiles = AnswerFileTest;
inline constexpr int AnswerFilesOpen = 187;
inline constexpr int HeaderSearch = 189;
inline constexpr int NoAnswerFile = 199;
inline constexpr int NoAnswerFileLog = 201;
inline constexpr int FourWordsRead = 3003;
inline constexpr int FourWordsEmpty = 3004;
inline constexpr int FourWordsEnd = 3008;
inline constexpr int RequiredCount = 3013;
inline constexpr int RequiredRead = 3014;
inline constexpr int RequiredEmpty = 3015;
inline constexpr int SomeAnswers = 3023;
// The log line, the discard line and the close share a line.
inline constexpr int SomeAnswersLog = 3025;
inline constexpr int DiscardShow = SomeAnswersLog;
inline constexpr int SomeAnswersClose = SomeAnswersLog;
inline constexpr int SomeAnswersDelete = 3033;
// The test of the levels, and the acceptance: the caller stage's level lock
// and close (above) carry the same numbers.
inline constexpr int LevelsDiffer = caller::LevelLock;
inline constexpr int Accepted = caller::UserFileClose;
inline constexpr int AllAnswered = 3044;
inline constexpr int Upgrading = 3045;
inline constexpr int UpgradeClose = 3047;
inline constexpr int UpgradeTemplate = 3048;
// The log line and the close after it share a line.
inline constexpr int UpgradeLog = 3049;
inline constexpr int UpgradeLogClose = UpgradeLog;
inline constexpr int KeepAnswered = 3054;
// The levels-identical lines and the close share a line.
inline constexpr int KeepIdentical = 3057;
inline constexpr int KeepClose = KeepIdentical;
// The option rewrite, the close, the template and the log line share a line.
inline constexpr int KeepOption = 3060;
inline constexpr int KeepFinishClose = KeepOption;
inline constexpr int KeepTemplate = KeepOption;
inline constexpr int KeepLog = KeepOption;
// The moving line and the archive share a line.
inline constexpr int UpgradeArchive = 3187;
inline constexpr int UpgradeMoving = UpgradeArchive;
inline constexpr int KeepArchive = 6187;
inline constexpr int NoHeader = 9198;
inline constexpr int NoHeaderShow = 9200;
inline constexpr int NoHeaderLog = 9201;
inline constexpr int NoHeaderClose = 9202;
}  // namespace answers

// The message stage (messages.cpp). A post takes six numbers, from its own
// to five above it (msgbase.h).
namespace messages {
inline constexpr int OptionNone = 3065;
inline constexpr int TemplateTest = 3066;
inline constexpr int OptionPrivateOnly = 3067;
inline constexpr int OptionTemplateOnly = 3068;
inline constexpr int ReportProgress = 3070;
inline constexpr int ReportLines = 3072;
inline constexpr int ReportPost = 3080;  // to 3085
inline constexpr int OptionReportOnly = 3125;
inline constexpr int PrivateTest = 3126;
inline constexpr int OptionNoAnnouncement = 3127;
inline constexpr int OutcomeTest = 3128;
inline constexpr int PrivateProgress = 3130;
inline constexpr int PrivateTemplate = 3132;
inline constexpr int PrivateLines = 3134;
inline constexpr int PrivatePost = 3140;  // to 3145
inline constexpr int AnnouncementProgress = 6000;
inline constexpr int AnnouncementTemplateTest = 6002;
inline constexpr int AnnouncementTemplate = 6004;
inline constexpr int AnnouncementLines = 6006;
inline constexpr int AnnouncementPost = 6010;  // to 6015
inline constexpr int BuiltInLines = 7000;
inline constexpr int BuiltInPost = 7010;  // to 7015
}  // namespace messages

// The message-base writer (msgbase.cpp): the name of a body file.
namespace msgbase {
inline constexpr int BodyName = 8016;
}  // namespace msgbase

// The run's end (run_end.cpp): the thanks line.
namespace run_end {
inline constexpr int Thanks = 8040;
}  // namespace run_end

// The error trap itself, and a failure that escaped every step.
inline constexpr int Trap = 20000;

}  // namespace upgrade::location
