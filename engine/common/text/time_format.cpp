/*
 * Writes a time point as an RFC 3339 text through one shared routine. It splits the time into
 * whole seconds and a nanosecond fraction, finds the zone offset, shifts the seconds by it and
 * breaks the result into date and time of day. The fraction mode is what separates the three
 * public forms, and the offset is written last.
 */
#include "engine/common/text/time_format.h"

#include <time.h>

#include <cstdint>

namespace bk::text {
namespace {

enum class Fraction { kNone, kTrimmed, kFixed9 };

// Writes the two lowest decimal digits of v, with a leading zero where needed.
void Put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void Append(std::string& out, SysTime t, Zone z, Fraction frac) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor to whole seconds so times before 1970 keep a positive fraction.
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // Integer division rounds toward zero, so one nanosecond before 1970 gives 0 seconds and -1
  // nanos; this turns it into second -1 and 999999999 nanos.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  int offset = z.offset;
  if (z.local) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    // The offset is looked up for this very instant, so daylight saving follows the date written.
    // If the lookup fails, the time is written as UTC.
    offset = localtime_r(&tt, &tm) != nullptr ? static_cast<int>(tm.tm_gmtoff) : 0;
  }
  const std::int64_t local_secs = secs + offset;
  std::int64_t days = local_secs / 86400;
  std::int64_t sod = local_secs % 86400;
  // The same flooring for days: local second -1 becomes 86399 of day -1, which is 23:59:59 on
  // 1969-12-31.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  if (year < 0) {
    out.push_back('-');
  }
  const unsigned ay = static_cast<unsigned>(year < 0 ? -year : year);
  if (ay > 9999) {
    out += std::to_string(ay);
  } else {
    // 2023 is written as 20 and 23; smaller years are padded to four digits.
    Put2(out, ay / 100);
    Put2(out, ay % 100);
  }
  out.push_back('-');
  Put2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  Put2(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  Put2(out, static_cast<unsigned>(sod / 3600));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(sod / 60 % 60));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(sod % 60));
  if (frac != Fraction::kNone) {
    char digits[9];
    auto n = static_cast<std::uint32_t>(nanos);
    // Filling from the right keeps leading zeros: 5 nanoseconds become 000000005.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    if (frac == Fraction::kTrimmed) {
      while (len > 0 && digits[len - 1] == '0') --len;
    }
    // A zero fraction in trimmed mode has no digits left, so the point is dropped too.
    if (len > 0) {
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(len));
    }
  }
  // A local zone that is at UTC gets "Z" as well, not "+00:00".
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // The sign is already out, so the magnitude is split: 19800 seconds are 330 minutes, written
  // 05:30. Odd seconds of an offset are dropped.
  const unsigned mins = static_cast<unsigned>((offset < 0 ? -offset : offset) / 60);
  Put2(out, mins / 60);
  out.push_back(':');
  Put2(out, mins % 60);
}

}  // namespace

void AppendRFC3339(std::string& out, SysTime t, Zone z) { Append(out, t, z, Fraction::kNone); }
void AppendRFC3339Nano(std::string& out, SysTime t, Zone z) { Append(out, t, z, Fraction::kTrimmed); }
void AppendRFC3339Nano9(std::string& out, SysTime t, Zone z) { Append(out, t, z, Fraction::kFixed9); }

std::string FormatRFC3339(SysTime t, Zone z) {
  std::string s;
  AppendRFC3339(s, t, z);
  return s;
}
std::string FormatRFC3339Nano(SysTime t, Zone z) {
  std::string s;
  AppendRFC3339Nano(s, t, z);
  return s;
}
std::string FormatRFC3339Nano9(SysTime t, Zone z) {
  std::string s;
  AppendRFC3339Nano9(s, t, z);
  return s;
}

}  // namespace bk::text
