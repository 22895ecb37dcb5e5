// Text helpers of a run: words, outer blanks, letter case, numbers read from
// text and written with their sign, the column of a centred text and the
// rounded time of day. Bytes are code page 437; only a-z and A-Z have a case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wallclock/wallclock.h"

namespace upgrade {

// The decimal number preceded by its sign character: a blank for zero and
// positive numbers, "-" for negative ones.
std::string SignedText(long long value);
// Splits text into words at blanks (code 32 only). The first word starts at
// once, so a leading blank leaves it empty; a run of blanks moves to the next
// word once, and a trailing blank gives an empty last word. Always one word
// at least.
std::vector<std::string> SplitWords(std::string_view text);
// The text without its leading and trailing blanks (code 32 only).
std::string_view TrimBlanks(std::string_view text);
// Turns a to z into A to Z and nothing else.
std::string UpperCase(std::string_view text);
// Turns A to Z into a to z and nothing else.
std::string LowerCase(std::string_view text);
// The leading decimal number of a text (blanks, an optional sign, digits and
// a fraction), 0 when it has none: how numeric text is read.
double LeadingValue(std::string_view text);

// value rounded to the nearest whole number, a half going to the even
// neighbour: nearbyint in the default rounding mode, without the math library
// (which the programs then need not load at start).
double NearestWhole(double value);

// The column at which a text centred on the 80-column screen starts:
// 39 - length / 2, a half going to the even neighbour.
int CenterColumn(std::size_t length);

// Hours and minutes of the time rounded to the nearest second (hundredths of
// 50 or more count as the next second, carrying into the hour, which may then
// read 24 on the same date).
struct HourMinute {
  int hour;
  int minute;
};
HourMinute RoundedHourMinute(const wallclock::DateTime& t);

}  // namespace upgrade
