// The message base writer: numbered headers in MESSAGE.CTL and the bodies in
// GTMSGS\, and the weekday code every header carries.
#pragma once

#include "upgrade/common.h"

namespace upgrade {

// The weekday code of message headers: DayOfWeek through the letter table
// "ACBDEFG", so Monday and Tuesday exchange their numbers.
int WeekdayCode(int dayOfWeek);
int ComputeWeekdayCode(Platform& p);

}  // namespace upgrade
