// The rules of the message base that need no file: the weekday code, the
// fields and the number of a new header, and what the writer uses of a run.
#pragma once

#include <string>
#include <string_view>

#include "gtfiles/message_header.h"
#include "platform/wallclock/wallclock.h"

namespace upgrade {

// The weekday code of message headers: DayOfWeek through the letter table
// "ACBDEFG", so Monday and Tuesday exchange their numbers.
int WeekdayCode(int dayOfWeek);

// What the writer uses of a run: the host version's body rule, LAN mode (the
// header file denied to others and locked while a message is posted) and the
// weekday code of every header.
struct BaseSettings {
  std::string hostVersion;
  bool lanMode = false;
  int weekdayCode = 0;
};

using gtfiles::MessageHeader;

// What the poster of a message gives for its header.
struct MessageFields {
  std::string fromText;
  std::string toText;
  std::string subjectText;
  bool addressed = false;  // to one person; false for the announcement to "All"
};

// The 31 bytes of fromName, toName or subject: the text and one NUL, then
// spaces; only the first 31 bytes when that is longer.
std::string TextField(std::string_view text);
// M-DD-YY (month without a leading zero), not yet right-justified.
std::string DateText(const wallclock::DateTime& t);
// H:MM on the 24-hour clock after rounding to the second, the hour 0 written
// as 24; not yet right-justified.
std::string TimeText(const wallclock::DateTime& t);
// The number after lastNumber in 16-bit signed arithmetic; failure 5 when it
// is not one that can be stored (1 to 32767).
int NextMessageNumber(int lastNumber);
// The highest number a message can get.
inline constexpr int HighestMessageNumber = 32767;
// A new header: 128 zero bytes with the fields filled in. Failure 5 for a
// number outside 1 to 32767.
MessageHeader BuildMessageHeader(int number, const MessageFields& fields,
                                 const wallclock::DateTime& now, int weekdayCode);

}  // namespace upgrade
