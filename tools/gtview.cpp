// gtview: a read-only inspector of the GT host's files.
//
//   gtview users <USER.CTL>                 the user records
//   gtview base <dir> [--version V]         the messages of a base: headers of
//   gtview base <dir> V                     MESSAGE.CTL, bodies from GTMSGS by
//                                           the rule of host version V (15 to
//                                           18; when not given, line 9 of
//                                           GTPATH's QUORVANE.CNF, else 16)
//   gtview check [N]                        what a run of quorvane for
//                                           questionnaire N (every one found
//                                           when not given) would touch, one
//                                           line per item: ok, warn or FAIL
//
// A path is a Linux path or a DOS path (D:\GT\USER.CTL with DOS_DRIVE_D set);
// names are found without regard to letter case, as the host finds them.
// Files are read through the DOS layer's inspection handle
// (dos::File::OpenToInspect), as check reads them: read-only, with no share
// mode or lock of any kind, so a running node is never held up and nothing is
// ever written. Text is code page
// 437: shown as UTF-8 when the locale's character set is UTF-8, raw otherwise;
// control bytes never reach the terminal as controls (their CP437 glyphs in
// UTF-8, "?" otherwise). Exit status 0; 1 with a message on standard error
// when a file is not what it should be; 2 for a wrong command line.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "gtfiles/message_bodies.h"
#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/process/about.h"
#include "platform/process/printable.h"
#include "platform/process/privileges.h"
#include "tools/check.h"
#include "tools/init.h"
#include "tools/listing.h"
#include "upgrade/rules/config.h"

namespace {

using process::Failure;
using tools::Out;
using tools::ScreenColumns;
using tools::ViewError;
using tools::ViewErrorOf;
using tools::Wrapped;

struct UsageError {};

constexpr const char* UsageText =
    "usage: gtview users <USER.CTL>\n"
    "       gtview base <directory> [--version 15..18]  (16, or QUORVANE.CNF line 9)\n"
    "       gtview base <directory> <15..18>\n"
    "       gtview check [questionnaire]\n"
    "       gtview init [directory] [--questionnaire N] [--sysop NAME] [--version V]\n"
    "                   [--public DIR] [--users DIR] [--sysop-base DIR] [--lan DIR]\n";

constexpr const char* HelpText =
    "\n"
    "List a GT host's user file and message bases without changing them, or check\n"
    "everything a run of quorvane would touch before a caller is on line.\n"
    "\n"
    "  users      the records of a user file\n"
    "  base       the headers and bodies of a message base, by the host version\n"
    "             (when not given, line 9 of the QUORVANE.CNF that GTPATH names)\n"
    "  check      GTPATH and the drives, QUORVANE.CNF as quorvane reads it, the\n"
    "             user file, the bases, the logs, and the answer, master and\n"
    "             template files of the questionnaire (every one found when it is\n"
    "             not given): one line per item, ok, warn or FAIL; exit status 0,\n"
    "             1 with a warning, 2 with a failure\n"
    "  init       a starting QUORVANE.CNF and the templates of questionnaire N\n"
    "             (1 when not given) in the GT directory (GTPATH when not given),\n"
    "             never over a file that is there, then the check; on a terminal\n"
    "             it asks for what the options do not give\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Full documentation: gtview(1) and /usr/share/doc/gt-quorvane/README.md\n";

// Every item on standard output, one line each; the exit status by the worst.
int ShowCheck(const std::optional<std::string>& questionnaire, const dos::Environment& env,
              Out& out) {
  const std::vector<tools::Finding> findings = tools::CheckGtDirectory(env, questionnaire);
  // On a terminal each item is wrapped to its 80 columns, the lines after
  // the first indented under the text; elsewhere (a pipe, a file) it stays
  // one line, for grep.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  for (const tools::Finding& finding : findings) {
    const std::string line = tools::FindingLine(finding);
    if (!terminal) {
      out.Text(line) << "\n";
      continue;
    }
    constexpr std::size_t Indent = 5;  // "ok   ", "warn ", "FAIL "
    out.Text(line.substr(0, Indent));
    bool first = true;
    for (const std::string_view piece :
         Wrapped(std::string_view(line).substr(Indent), ScreenColumns - Indent)) {
      if (!first) out << std::string(Indent, ' ');
      first = false;
      out.Text(piece) << "\n";
    }
  }
  return tools::CheckExitStatus(findings);
}

// The options of init: "--name value" or "--name=value"; the directory, a
// word without "--", at most once. given holds the names that were given.
tools::InitOptions InitOptionsOf(const std::vector<std::string>& words,
                                 std::vector<std::string>& given) {
  tools::InitOptions o;
  bool haveDir = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.rfind("--", 0) != 0) {
      if (haveDir) throw UsageError{};
      o.gtDir = word;
      haveDir = true;
      given.push_back("directory");
      continue;
    }
    std::string name = word.substr(2), value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= words.size()) throw UsageError{};
      value = words[++i];
    }
    if (name == "questionnaire")
      o.questionnaire = value;
    else if (name == "sysop")
      o.sysopName = value;
    else if (name == "version")
      o.hostVersion = value;
    else if (name == "public")
      o.publicBase = value;
    else if (name == "users")
      o.userBase = value;
    else if (name == "sysop-base")
      o.sysopBase = value;
    else if (name == "lan")
      o.lanUserDir = value;
    else
      throw UsageError{};
    given.push_back(name);
  }
  return o;
}

bool Given(const std::vector<std::string>& given, const std::string& name) {
  return std::find(given.begin(), given.end(), name) != given.end();
}

// One question on the terminal: the answer, or the default for an empty one
// (or at the end of the input).
std::string Ask(const std::string& question, const std::string& byDefault) {
  std::fputs(process::Printable(question + " [" + byDefault + "]: ").c_str(), stdout);
  std::fflush(stdout);
  std::string answer;
  int c = 0;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') answer += static_cast<char>(c);
  if (c == EOF) std::fputs("\n", stdout);
  return answer.empty() ? byDefault : answer;
}

// What the options leave open, asked on the terminal; an answer that
// quorvane would not take is asked again.
void AskForTheRest(tools::InitOptions& o, const std::vector<std::string>& given) {
  const auto ask = [](std::string& value, const std::string& question,
                      const std::function<std::string(const std::string&)>& problem) {
    for (;;) {
      const std::string answer = Ask(question, value);
      const std::string why = problem(answer);
      if (why.empty()) {
        value = answer;
        return;
      }
      std::fputs(("  " + process::Printable(why) + "\n").c_str(), stdout);
    }
  };
  const auto with = [&o](auto set) {
    return [&o, set](const std::string& answer) {
      tools::InitOptions trial = o;
      set(trial, answer);
      return tools::InitProblem(trial);
    };
  };
  if (!Given(given, "directory"))
    ask(o.gtDir, "GT directory (GTPATH)",
        with([](tools::InitOptions& t, const std::string& a) { t.gtDir = a; }));
  if (!Given(given, "questionnaire"))
    ask(o.questionnaire, "Questionnaire number",
        with([](tools::InitOptions& t, const std::string& a) { t.questionnaire = a; }));
  if (!Given(given, "sysop"))
    ask(o.sysopName, "Sysop's name (line 8)",
        with([](tools::InitOptions& t, const std::string& a) { t.sysopName = a; }));
  if (!Given(given, "version"))
    ask(o.hostVersion, "GT version, 15 to 18 (line 9)",
        with([](tools::InitOptions& t, const std::string& a) { t.hostVersion = a; }));
  const tools::StartingFile config = tools::StartingFiles(o).front();
  struct Base {
    const char* name;
    const char* question;
    std::optional<std::string> tools::InitOptions::*field;
    std::size_t line;
  };
  const Base bases[] = {
      {"public", "Public message base (line 3)", &tools::InitOptions::publicBase, 2},
      {"users", "User message base (line 4)", &tools::InitOptions::userBase, 3},
      {"sysop-base", "Sysop message base (line 5)", &tools::InitOptions::sysopBase, 4},
  };
  for (const Base& b : bases) {
    if (Given(given, b.name)) continue;
    std::string value = config.lines[b.line];
    ask(value, b.question, [](const std::string& a) {
      return a.empty() ? std::string("a message base needs its directory") : std::string();
    });
    o.*b.field = value;
  }
  if (!Given(given, "lan")) {
    const std::string answer =
        Ask("LAN mode: the directory of the shared USER.CTL (none: off)", "none");
    if (answer != "none") o.lanUserDir = answer;
  }
}

// init: the options (and on a terminal the answers), the files written or
// kept, then the check of the GT directory with that questionnaire.
int Init(const std::vector<std::string>& words, const dos::Environment& env, Out& out) {
  std::vector<std::string> given;
  tools::InitOptions o = InitOptionsOf(words, given);
  if (!Given(given, "directory")) o.gtDir = env("GTPATH").value_or("");
  if (isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1) AskForTheRest(o, given);
  std::vector<tools::InitResult> results;
  try {
    results = tools::WriteStartingFiles(o, env);
  } catch (const std::runtime_error& e) {
    throw ViewError(e.what());
  }
  for (const tools::InitResult& r : results)
    out << (r.written ? "wrote " : "kept  ") << process::Printable(r.path)
        << (r.written ? "" : " (it is there already)") << "\n";
  out << "\ngtview check " << process::Printable(o.questionnaire)
      << " with GTPATH=" << process::Printable(upgrade::ShellWord(o.gtDir)) << ":\n";
  const std::string gtDir = o.gtDir;
  const dos::Environment checked = [env, gtDir](const std::string& name) {
    return name == "GTPATH" ? std::optional<std::string>(gtDir) : env(name);
  };
  return ShowCheck(o.questionnaire, checked, out);
}

// The host version of "base <dir> [V | --version V | --version=V]"; without
// one, line 9 of the QUORVANE.CNF that GTPATH names, as a run takes it, and
// 16 when there is no such file.
std::string BaseVersion(const std::vector<std::string>& rest, const dos::Environment& env) {
  if (rest.size() == 1 && rest[0].rfind("--version=", 0) == 0) return rest[0].substr(10);
  if (rest.size() == 1 && rest[0].rfind("-", 0) != 0) return rest[0];
  if (rest.size() == 2 && rest[0] == "--version") return rest[1];
  if (!rest.empty()) throw UsageError{};
  std::optional<std::string> configured;
  try {
    configured = tools::ConfiguredHostVersion(env);
  } catch (const Failure& f) {
    throw ViewErrorOf(f, "GTPATH's QUORVANE.CNF", env);
  }
  if (!configured) return "16";
  if (!gtfiles::KnownHostVersion(*configured))
    throw ViewError("host version '" + *configured +
                    "' on line 9 of GTPATH's QUORVANE.CNF is not one of 15 to 18 (correct the "
                    "line, or give the version: --version 16)");
  return *configured;
}

// Started as root, gtview gives up root's rights before it opens a file of
// the board: it runs as GT_USER, else as the owner of the GT directory
// (GTPATH), or, without GTPATH, of the directory its command line names.
std::string GiveUpRoot(const std::vector<std::string>& args, const dos::Environment& env) {
  if (!process::StartedAsRoot()) return {};
  std::string named;
  if (const std::optional<std::string> gtPath = env("GTPATH"); gtPath && !gtPath->empty())
    named = *gtPath;
  else if (args.size() >= 2 && args[0] == "users")
    named = tools::DirectoryOf(args[1]);
  else if (args.size() >= 2 && (args[0] == "base" || args[0] == "init"))
    named = args[1];
  std::string dir;
  if (!named.empty()) {
    try {
      dir = dos::HostPath(named, env);
    } catch (const Failure&) {
      // Not to be found: gtview, as nobody, reports it.
    }
  }
  return process::GiveUpRoot(dir, env, process::RootOwned::AsNobody);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const dos::Environment env = dos::ProcessEnvironment();
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(UsageText, stdout);
    std::fputs(HelpText, stdout);
    return 0;
  }
  if (process::OnlyWord(argc, argv, "--version")) {
    std::fputs(process::VersionText("gtview").c_str(), stdout);
    return 0;
  }
  if (const std::string reason = GiveUpRoot(args, env); !reason.empty()) {
    std::fputs(process::Printable("gtview: " + reason).append("\n").c_str(), stderr);
    return 2;
  }
  try {
    Out out(console::ProcessCharset());
    if (!args.empty() && args.size() <= 2 && args[0] == "check") {
      return ShowCheck(args.size() == 2 ? std::optional<std::string>(args[1]) : std::nullopt, env,
                       out);
    } else if (args.size() == 2 && args[0] == "users") {
      tools::ShowUsers(args[1], env, out);
    } else if (!args.empty() && args[0] == "init") {
      return Init({args.begin() + 1, args.end()}, env, out);
    } else if (args.size() >= 2 && args[0] == "base") {
      tools::ShowBase(args[1], BaseVersion({args.begin() + 2, args.end()}, env), env, out);
    } else {
      throw UsageError{};
    }
  } catch (const UsageError&) {
    std::fputs(UsageText, stderr);
    return 2;
  } catch (const ViewError& e) {
    // Paths come from the command line and the configuration: shown as text.
    std::fputs(process::Printable("gtview: " + std::string(e.what())).append("\n").c_str(), stderr);
    return 1;
  } catch (const std::exception& e) {
    std::fputs(process::Printable("gtview: " + std::string(e.what())).append("\n").c_str(), stderr);
    return 1;
  }
  return 0;
}
