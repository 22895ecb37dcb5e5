// gtview check of a questionnaire's files: the answer file, its side files,
// the master file and the template.
#include "tools/checker.h"

#include <algorithm>
#include <filesystem>

#include "gtfiles/message_bodies.h"
#include "gtfiles/message_header.h"
#include "gtfiles/user_record.h"
#include "upgrade/rules/messages.h"
#include "upgrade/rules/msgbase.h"
#include "upgrade/rules/text.h"

namespace tools {

std::vector<std::string> Checker::FoundQuestionnaires() {
  std::set<std::pair<std::size_t, std::string>> found;  // 2 before 10
  Item(run_.gtPath, [&] {
    for (const std::string& name : dos::DirectoryNames(run_.gtPath, env_))
      if (std::optional<std::string> n = QuestionnaireOf(name)) found.insert({n->size(), *n});
  });
  if (found.empty())
    Add(Verdict::Warn, run_.gtPath +
                           ": no questionnaire's files (ANSWER<N>.BBS, ACCESS<N>.ALL, ...) "
                           "to check (give the questionnaire: gtview check N)");
  std::vector<std::string> result;
  for (const auto& entry : found) result.push_back(entry.second);
  return result;
}

void Checker::CheckQuestionnaire(const std::string& n) {
  // quorvane's own test of the word, which goes into the file names.
  if (!upgrade::IsFileNamePart(n)) {
    Add(Verdict::Fail, "questionnaire " + Quoted(n) +
                           ": not part of a DOS file name (a \\, /, :, .. or a control "
                           "character; quorvane stops with error 64 at line 67)");
    return;
  }
  const auto path = [&](QuestionnaireFile file) {
    return upgrade::QuestionnaireFilePath(run_.gtPath, n, file);
  };
  const std::string answers = path(QuestionnaireFile::Answers);
  Item(answers, [&] {
    std::optional<dos::File> file = Inspect(answers);
    if (!file) {
      Add(Verdict::Ok, answers + ": not present (a run finds no answers)");
      return;
    }
    dos::TextReader reader(*file, ReadBufferBytes, dos::TextEnd::CtrlZ, LineCapBytes);
    std::uint64_t blocks = 0;
    std::string_view line;
    while (reader.NextView(line))
      if (line.rfind("<< ", 0) == 0 && line.size() >= 6 && line.ends_with(" >>")) ++blocks;
    const std::string refusal = dos::WriteRefusal(answers, dos::WriteUse::Delete, env_);
    if (!refusal.empty())
      Add(Verdict::Fail, refusal);
    else
      Add(Verdict::Ok, answers + ": " + Plural(blocks, "answer block", "answer blocks"));
  });
  CheckWritable(path(QuestionnaireFile::AnswerArchive),
                "not present, created by the first run with all answers");
  for (const QuestionnaireFile side :
       {QuestionnaireFile::MoveJournal, QuestionnaireFile::MovedAnswers,
        QuestionnaireFile::RewrittenAnswers})
    CheckSideFile(path(side));

  struct Template {
    QuestionnaireFile file;
    const char* missing;  // empty: the announcement, which has a built-in text
  };
  static const Template templates[] = {
      {QuestionnaireFile::NoneTemplate, "a caller who gave no answers"},
      {QuestionnaireFile::SomeTemplate, "a caller who gave only some answers"},
      {QuestionnaireFile::AllTemplate, "a caller who answered all"},
      {QuestionnaireFile::AnnouncementTemplate, ""},
  };
  for (const Template& t : templates) CheckTemplate(path(t.file), t.missing);
}

void Checker::CheckSideFile(const std::string& path) {
  Item(path, [&] {
    switch (dos::EntryOf(path, env_)) {
      case dos::Entry::Missing:
        return;
      case dos::Entry::File:
        Add(Verdict::Ok, path +
                             ": left by a run that was stopped in a move of the answer "
                             "file; the next run finishes it and removes it");
        return;
      case dos::Entry::SymbolicLink:
        Add(Verdict::Warn, path +
                               ": a symbolic link in place of a side file of quorvane's "
                               "own; the next run removes the link (never what it leads to)");
        return;
      case dos::Entry::Directory:
      case dos::Entry::Other:
        Add(Verdict::Fail, dos::WriteRefusal(path, dos::WriteUse::Write, env_) +
                               "; quorvane stops with error 75 at line 185");
        return;
    }
  });
}

void Checker::CheckTemplate(const std::string& path, std::string_view missingWho) {
  Item(path, [&] {
    std::optional<dos::File> file = Inspect(path);
    if (!file) {
      if (missingWho.empty())
        Add(Verdict::Ok, path + ": not present, the built-in welcome is used");
      else
        Add(Verdict::Warn, path + ": not found (" + std::string(missingWho) +
                               " gets no private message: write one, line 1 the sender, "
                               "line 2 the subject, then the text)");
      return;
    }
    dos::TextReader reader(*file, ReadBufferBytes, dos::TextEnd::CtrlZ, LineCapBytes);
    // Read as quorvane reads a template (line 1 the sender, line 2 the
    // subject, then the text), the text looked at line by line as it goes
    // by rather than kept.
    upgrade::MessageTemplate text;
    std::uint64_t textLines = 0;
    bool utf8 = false;
    try {
      text.fromLine = reader.ReadLine();
      text.subjectLine = reader.ReadLine();
      utf8 = Utf8WithNonAscii(text.fromLine + text.subjectLine);
      std::string_view line;
      while (reader.NextView(line)) {
        ++textLines;
        utf8 = utf8 || Utf8WithNonAscii(line);
      }
    } catch (const Failure& f) {
      if (f.code() != code::InputPastEnd) throw;
      Add(Verdict::Fail, path +
                             ": fewer than two lines (posting it fails with error 62: line 1 "
                             "the sender, line 2 the subject, then the text)");
      return;
    }
    if (utf8) {
      const bool mark = text.fromLine.starts_with(Utf8ByteOrderMark);
      Add(Verdict::Warn,
          path + ": UTF-8 text" +
              (mark ? std::string(" that begins with a byte-order mark (the host shows it as "
                                  "three characters before the sender)")
                    : std::string()) +
              ", but the host reads code page 437 (convert it" + (mark ? " without the mark" : "") +
              ": " + ConvertCommand(dos::HostPath(path, env_), mark) + ")");
      return;
    }
    Add(Verdict::Ok, path + ": from " + Quoted(text.fromLine) + ", subject " +
                         Quoted(text.subjectLine) + ", " +
                         Plural(textLines, "line of text", "lines of text"));
  });
}

}  // namespace tools
