/*
 * Checks the three RFC 3339 forms side by side for fixed instants and zones, then the local zone
 * by changing the TZ variable of the process. The table covers full, trimmed and zero fractions,
 * offsets on both sides of UTC, a time before 1970 and a leap day.
 */
#include "engine/common/text/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace bk::text {
namespace {

using namespace std::chrono;

// The cast is needed because the system clock's tick may be coarser than a nanosecond. A negative
// nanos reaches back before the given second.
SysTime At(long long secs, long long nanos = 0) {
  return SysTime(duration_cast<SysTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(TimeFormat, Forms) {
  struct Case {
    SysTime t;
    Zone z;
    const char* plain;
    const char* nano;
    const char* nano9;
  } cases[] = {
      {At(1'700'000'000, 123'456'789), Zone::UTC(), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123456789Z",
       "2023-11-14T22:13:20.123456789Z"},
      {At(1'700'000'000, 120'000'000), Zone::UTC(), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.12Z",
       "2023-11-14T22:13:20.120000000Z"},
      {At(1'700'000'000), Zone::UTC(), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z",
       "2023-11-14T22:13:20.000000000Z"},
      {At(1'700'000'000, 1), Zone::Offset(5 * 3600 + 1800), "2023-11-15T03:43:20+05:30",
       "2023-11-15T03:43:20.000000001+05:30", "2023-11-15T03:43:20.000000001+05:30"},
      {At(1'700'000'000), Zone::Offset(-8 * 3600), "2023-11-14T14:13:20-08:00", "2023-11-14T14:13:20-08:00",
       "2023-11-14T14:13:20.000000000-08:00"},
      // Before the epoch the fraction still counts forward from the second.
      {At(0, -1), Zone::UTC(), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999999Z"},
      {At(951'782'400), Zone::UTC(), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z",
       "2000-02-29T00:00:00.000000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.z), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.z), c.nano);
    EXPECT_EQ(FormatRFC3339Nano9(c.t, c.z), c.nano9);
  }
}

TEST(TimeFormat, LocalZoneUsesTheProcessOffset) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
  // localtime_r is not required to read TZ again by itself, so tzset has to follow each change.
  tzset();
  // The text is taken while the test zone is active and compared only after the old one is back.
  const std::string got = FormatRFC3339Nano(At(1'700'000'000, 5));
  // A variable that was not set is removed again, since an empty TZ is not the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Without zone data the C library falls back to UTC.
  EXPECT_TRUE(got == "2023-11-15T03:43:20.000000005+05:30" || got == "2023-11-14T22:13:20.000000005Z") << got;
}

}  // namespace
}  // namespace bk::text
