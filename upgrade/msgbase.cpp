#include "upgrade/msgbase.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "upgrade/locations.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

constexpr std::uint64_t WholeFileLockBytes = 0xFFFFFFFFull;  // 2^32 - 1

}  // namespace

int DayOfWeek(Platform& p) {
  return p.now().weekday + 1;
}

int ComputeWeekdayCode(Platform& p) {
  return WeekdayCode(DayOfWeek(p));
}

HeaderFile HeaderFile::Open(const dos::Environment& env, const std::string& baseDir, bool lanMode) {
  HeaderFile header;
  header.file_ = dos::File::Open(baseDir + gtfiles::HeaderFileName, dos::Mode::Random,
                                 lanMode ? dos::Share::DenyWrite : dos::Share::Compatibility, env);
  if (lanMode) {
    header.file_.Lock(0, WholeFileLockBytes);
    header.locked_ = true;
  }
  return header;
}

int HeaderFile::NextNumber() {
  recordCount_ = file_.Length() / MessageHeader::Bytes;
  if (recordCount_ < 1) throw Failure(process::code::BadRecordNumber);
  MessageHeader last;
  std::size_t got =
      file_.ReadAt((recordCount_ - 1) * MessageHeader::Bytes, last.bytes.data(), last.bytes.size());
  if (got != MessageHeader::Bytes) throw Failure(process::code::BadRecordNumber);
  return NextMessageNumber(last.number());
}

void HeaderFile::WriteRecord(const MessageHeader& header) {
  file_.WriteAt(recordCount_ * MessageHeader::Bytes, header.bytes.data(), header.bytes.size());
  ++recordCount_;
}

void HeaderFile::Close() {
  if (locked_) {
    file_.Unlock(0, WholeFileLockBytes);
    locked_ = false;
  }
  file_.Close();
}

MessageBody::MessageBody(dos::File file, std::string dosPath, bool grouped,
                         std::uint64_t startOffset)
    : file_(std::move(file)),
      dosPath_(std::move(dosPath)),
      grouped_(grouped),
      startOffset_(startOffset) {}

void MessageBody::WriteLine(std::string_view line) {
  text_ += line;
  text_ += "\r\n";
}

void MessageBody::Close() {
  if (!text_.empty()) file_.WriteAt(startOffset_, text_.data(), text_.size());
  file_.Close();
}

void MessageBody::Discard(const dos::Environment& env) noexcept {
  try {
    if (grouped_) {
      if (!file_.IsOpen())
        file_ = dos::File::Open(dosPath_, dos::Mode::Random, dos::Share::Compatibility, env);
      file_.Truncate(startOffset_);
      file_.Close();
    } else {
      file_.Close();
      dos::Delete(dosPath_, env);
    }
  } catch (...) {
    // Best effort: the failure that led here is the one reported.
  }
}

MessageBody OpenMessageBody(Platform& p, const BaseSettings& settings, const std::string& baseDir,
                            int number) {
  if (!KnownHostVersion(settings.hostVersion)) throw Failure(process::code::IllegalFunctionCall);
  std::string dir = baseDir + gtfiles::BodyDirectoryName + "\\";
  if (!GroupedHostVersion(settings.hostVersion)) {
    std::string path =
        dir + Step(p, location::msgbase::BodyName, [&] { return MsgBodyName(number); });
    dos::File file = dos::File::Open(path, dos::Mode::Output, dos::Share::Compatibility, p.env);
    return MessageBody(std::move(file), path, false, 0);
  }
  std::string path = dir + GroupFileName(number);
  dos::File file = dos::File::Open(path, dos::Mode::Extend, dos::Share::Compatibility, p.env);
  // What a stopped run left behind for this number or a later one, a body
  // whose header it never wrote, goes before the new body is added: a reader
  // looks a body up by its slot and would find that one first.
  std::string text(static_cast<std::size_t>(file.AppendOffset()), '\0');
  text.resize(file.ReadAt(0, text.data(), text.size()));
  const std::uint64_t start = gtfiles::GroupFileCut(text, MesSlotNumber(number));
  if (start < file.AppendOffset()) file.Truncate(start);
  MessageBody body(std::move(file), path, true, start);
  body.WriteLine(gtfiles::StartOfMessageLine(MesSlotNumber(number)));
  return body;
}

int PostMessage(Platform& p, const BaseSettings& settings, const std::string& baseDir,
                const MessageFields& fields, const std::vector<std::string>& bodyLines,
                int location) {
  // A version without a body rule fails before the base is touched.
  Step(p, location, [&] {
    if (!KnownHostVersion(settings.hostVersion)) throw Failure(process::code::IllegalFunctionCall);
  });
  // One step from opening MESSAGE.CTL to closing it. While it is held, a
  // file that another node holds (the body file, 70) is not waited for: the
  // header file is let go, and after the wait the post starts over from
  // reading the last header, which may have changed meanwhile.
  return Step(p, location, [&] {
    HeaderFile header =
        Holding(p, location, [&] { return HeaderFile::Open(p.env, baseDir, settings.lanMode); });
    int number = Holding(p, location + 1, [&] { return header.NextNumber(); });
    MessageHeader record = Holding(p, location + 2, [&] {
      return BuildMessageHeader(number, fields, p.now(), settings.weekdayCode);
    });
    MessageBody body = Holding(p, location + 3, [&] {
      MessageBody opened = OpenMessageBody(p, settings, baseDir, number);
      try {
        for (const std::string& line : bodyLines) opened.WriteLine(line);
        opened.Close();
      } catch (...) {
        // A post that starts over finds a body file without this message.
        opened.Discard(p.env);
        throw;
      }
      return opened;
    });
    try {
      Holding(p, location + 4, [&] { header.WriteRecord(record); });
    } catch (...) {
      // The header could not be written (a full disk) and the run ends: the
      // body goes too, so the base holds no body without its header. The
      // header file is still held, so no other node has posted meanwhile.
      body.Discard(p.env);
      throw;
    }
    Holding(p, location + 5, [&] { header.Close(); });
    return number;
  });
}

}  // namespace upgrade
