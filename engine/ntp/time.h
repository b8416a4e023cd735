// The engine's corrected clock: the system clock plus the offset that the
// time-sync service measured. Code that shows or checks a time a peer will
// judge reads Now() instead of the system clock.
#pragma once

#include "engine/common/clock/clock.h"

#include <chrono>

namespace bk::ntp {

// DefaultClock().Now() plus the offset; exactly the clock while it is 0.
SysTime Now();
void SetOffset(std::chrono::nanoseconds d);
std::chrono::nanoseconds Offset();
// Sets the offset to 0 only while it still holds expected, so that a
// finished service cannot wipe what a newer one stored.
bool ResetOffsetIf(std::chrono::nanoseconds expected);

}  // namespace bk::ntp
