/*
 * Small functions without shared state that turn text into words and numbers, change its case, and
 * round or place values for display. CenterColumn builds on NearestWhole; the others stand alone.
 * Letter case is changed by byte ranges and not by the locale, so code page 437 letters above 127
 * pass through unchanged.
 */
#include "upgrade/rules/text.h"

#include <cmath>

namespace upgrade {

std::string SignedText(long long value) {
  if (value < 0) return "-" + std::to_string(-value);
  return " " + std::to_string(value);
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words(1);
  // Starting as true lets a leading blank close the empty first word: " A  B " gives "", "A", "B"
  // and "".
  bool inWord = true;
  for (char c : text) {
    if (c != ' ') {
      words.back() += c;
      inWord = true;
    } else if (inWord) {
      words.emplace_back();
      inWord = false;
    }
  }
  return words;
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

double LeadingValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  double value = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i++] - '0');
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
      value += (text[i] - '0') * scale;
      any = true;
    }
  }
  // Without a digit, as in "-" or ".", the value is 0. "-12.5X" gives -12.5, because reading stops
  // at the first character that does not fit.
  if (!any) return 0;
  return negative ? -value : value;
}

double NearestWhole(double value) {
  // 2^52: from there on every double is whole. Adding it leaves no fraction
  // bits, so the addition rounds as nearbyint does (to the nearest, halves
  // to even, in the default rounding mode); taking it off again is exact.
  constexpr double FirstWithoutFraction = 4503599627370496.0;
  if (!(std::fabs(value) < FirstWithoutFraction)) return value;  // whole, infinite or NaN
  const double whole = value >= 0 ? (value + FirstWithoutFraction) - FirstWithoutFraction
                                  : (value - FirstWithoutFraction) + FirstWithoutFraction;
  // Restores the sign when a small negative value such as -0.3 has become zero.
  return std::copysign(whole, value);
}

int CenterColumn(std::size_t length) {
  // Length 29 gives 24.5 and so column 24; length 27 gives 25.5 and so column 26.
  return static_cast<int>(NearestWhole(39.0 - static_cast<double>(length) / 2.0));
}

HourMinute RoundedHourMinute(const wallclock::DateTime& t) {
  // 23:59:59.50 counts as 86400 seconds and returns hour 24, minute 0.
  int seconds = t.hour * 3600 + t.minute * 60 + t.second + (t.hundredths >= 50 ? 1 : 0);
  return {seconds / 3600, seconds / 60 % 60};
}

}  // namespace upgrade
