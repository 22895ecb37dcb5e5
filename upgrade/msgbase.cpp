#include "upgrade/msgbase.h"

namespace upgrade {

int WeekdayCode(int dayOfWeek) {
  static constexpr char letters[] = "ACBDEFG";
  if (dayOfWeek < 1 || dayOfWeek > 7) throw Failure(platform::code::IllegalFunctionCall);
  return letters[dayOfWeek - 1] - 64;
}

int ComputeWeekdayCode(Platform& p) {
  return WeekdayCode(DayOfWeek(p));
}

}  // namespace upgrade
