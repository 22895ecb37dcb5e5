/*
 * Forms a new message header in memory, without touching the message base. A poster gets the
 * number from NextMessageNumber and the weekday code from WeekdayCode and hands both to
 * BuildMessageHeader, which lays the text, date and time fields at their offsets. Values out of
 * range are thrown as IllegalFunctionCall.
 */
#include "upgrade/rules/msgbase.h"

#include <algorithm>
#include <cstddef>

#include "platform/process/failure.h"
#include "upgrade/rules/text.h"

namespace upgrade {

using process::Failure;

namespace {

// Does not check the length: bytes must already be cut or padded to the field, or the next field
// is overwritten.
void PutField(MessageHeader& header, std::size_t offset, std::string_view bytes) {
  std::copy(bytes.begin(), bytes.end(), header.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The text right-justified in a field of size bytes (its last size bytes when
// it is longer).
std::string RightJustified(const std::string& text, std::size_t size) {
  if (text.size() >= size) return text.substr(text.size() - size);
  return std::string(size - text.size(), ' ') + text;
}

// Pads but never cuts, so callers that need two digits take the value modulo 100 first.
std::string ZeroPadded(int value, std::size_t digits) {
  std::string text = std::to_string(value);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

}  // namespace

int WeekdayCode(int dayOfWeek) {
  static constexpr char letters[] = "ACBDEFG";
  if (dayOfWeek < 1 || dayOfWeek > 7) throw Failure(process::code::IllegalFunctionCall);
  // The letter's place in the alphabet is the code ('A' is 65, so 1): day 2 reads 'C' and gives 3,
  // day 3 reads 'B' and gives 2.
  return letters[dayOfWeek - 1] - 64;
}

std::string TextField(std::string_view text) {
  std::string field(text.substr(0, MessageHeader::TextFieldBytes));
  // A text that fills the field gets no NUL. "JOHN" becomes 4 letters, the NUL and 26 spaces.
  if (field.size() < MessageHeader::TextFieldBytes) field += '\0';
  field.resize(MessageHeader::TextFieldBytes, ' ');
  return field;
}

// 7 March 2005 gives "3-07-05".
std::string DateText(const wallclock::DateTime& t) {
  return std::to_string(t.month) + "-" + ZeroPadded(t.day % 100, 2) + "-" +
         ZeroPadded(t.year % 100, 2);
}

std::string TimeText(const wallclock::DateTime& t) {
  HourMinute hm = RoundedHourMinute(t);
  int hour = hm.hour == 0 ? 24 : hm.hour;
  return std::to_string(hour) + ":" + ZeroPadded(hm.minute, 2);
}

int NextMessageNumber(int lastNumber) {
  // The sum is taken modulo 65536 and read as a signed 16-bit number.
  int sum = (lastNumber + 1) & 0xFFFF;
  // After 32767 the sum is 32768, which reads as -32768 and fails below; 65535 wraps to 0 and
  // fails too.
  if (sum >= 0x8000) sum -= 0x10000;
  if (sum < 1) throw Failure(process::code::IllegalFunctionCall);
  return sum;
}

MessageHeader BuildMessageHeader(int number, const MessageFields& fields,
                                 const wallclock::DateTime& now, int weekdayCode) {
  if (number < 1 || number > HighestMessageNumber)
    throw Failure(process::code::IllegalFunctionCall);
  MessageHeader header;
  header.setNumber(number);
  PutField(header, MessageHeader::FromNameOffset, TextField(fields.fromText));
  PutField(header, MessageHeader::ToNameOffset, TextField(fields.toText));
  PutField(header, MessageHeader::SubjectOffset, TextField(fields.subjectText));
  PutField(header, MessageHeader::DateTextOffset,
           RightJustified(DateText(now), MessageHeader::DateTextBytes));
  PutField(header, MessageHeader::TimeTextOffset,
           RightJustified(TimeText(now), MessageHeader::TimeTextBytes));
  // Stored in one byte; the codes of WeekdayCode, 1 to 7, fit.
  header.bytes[MessageHeader::WeekdayOffset] = static_cast<unsigned char>(weekdayCode);
  if (fields.addressed) header.bytes[MessageHeader::AddressedFlagOffset] = 1;
  return header;
}

}  // namespace upgrade
