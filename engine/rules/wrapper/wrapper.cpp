/*
 * Wraps a rule so that its answers are counted and timed, and so that it can be switched off at
 * run time. RuleWrapper::Match runs the inner rule, reads the clock, and then updates either the
 * hit pair or the miss pair. The times sit in AtomicTime, which holds one 64-bit nanosecond count
 * and converts it to and from RFC 3339 text. The atomics are relaxed, so a reader may see a new
 * count beside an older time.
 */
#include "engine/rules/wrapper/wrapper.h"

#include "engine/common/clock/clock.h"
#include "engine/common/text/time_format.h"

#include <ctime>

namespace bk::rules::wrapper {
namespace {

std::int64_t ToNs(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
SysTime FromNs(std::int64_t ns) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
}

// The last-hit times need no more than the kernel tick; the coarse clock
// costs a few nanoseconds where the precise one costs tens, per rule.
SysTime Now() {
  Clock& c = DefaultClock();
  // A replaced default clock, such as a fake one in a test, has to give the time itself; the
  // coarse read stands in for the system clock only.
  if (&c != &SystemClock()) return c.Now();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

SysTime AtomicTime::Load() const { return FromNs(ns_.load(std::memory_order_relaxed)); }
void AtomicTime::StoreIfChanged(SysTime t) {
  const std::int64_t ns = ToNs(t);
  // Matches within one coarse tick carry the same value and need no write. The check and the store
  // are separate steps, so when threads race the last store stays.
  if (ns_.load(std::memory_order_relaxed) != ns) ns_.store(ns, std::memory_order_relaxed);
}
void AtomicTime::Store(SysTime t) { ns_.store(ToNs(t), std::memory_order_relaxed); }
SysTime AtomicTime::Swap(SysTime t) { return FromNs(ns_.exchange(ToNs(t), std::memory_order_relaxed)); }

Result<std::string> AtomicTime::MarshalText() const {
  const SysTime t = Load();
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return Fail("Time.MarshalText: year outside of range [0,9999]");
  return text::FormatRFC3339Nano(t);
}

Status AtomicTime::UnmarshalText(std::string_view t) {
  const auto bad = [t] { return Fail(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", t)); };
  const auto digits = [t](std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  // The shortest valid text, such as "2023-11-14T22:13:20Z", has 20 bytes; testing the size first
  // keeps the fixed indexes in this condition in range.
  if (t.size() < 20 || !digits(0, 4, year) || t[4] != '-' || !digits(5, 2, mon) || t[7] != '-' ||
      !digits(8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(11, 2, hour) || t[13] != ':' ||
      !digits(14, 2, min) || t[16] != ':' || !digits(17, 2, sec)) {
    return bad();
  }
  std::size_t at = 19;
  std::int64_t frac_ns = 0;
  if (at < t.size() && t[at] == '.') {
    std::size_t n = 0;
    ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      // Digits past the ninth are consumed but dropped, so a long fraction is cut, not rounded.
      // Short ones are scaled up after the loop: ".5" gives 5, and eight more factors of ten make
      // it 500,000,000 ns.
      if (n < 9) frac_ns = frac_ns * 10 + (t[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return bad();
    for (std::size_t i = n; i < 9; ++i) frac_ns *= 10;
  }
  int offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    offset = 0;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    int oh = 0, om = 0;
    if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om) || oh > 23 || om > 59) return bad();
    // Seconds ahead of UTC, to be subtracted from the written time: "+02:00" gives 7200, "-05:30"
    // gives -19800.
    offset = (oh * 60 + om) * 60 * (t[at] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to pass its range check before it indexes kDays. February allows 29 days here
  // because the leap-year test follows.
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || hour > 23 || min > 59 || sec > 59) return bad();
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon == 2 && day == 29 && !leap) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the machine's own zone.
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  // The only write in this method, so rejected text leaves the previous time in place.
  ns_.store(secs * 1'000'000'000 + frac_ns, std::memory_order_relaxed);
  return Ok();
}

std::pair<bool, std::string> RuleWrapper::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  // A disabled rule is not asked at all, and neither its counters nor its times move.
  if (disabled_.load(std::memory_order_relaxed)) return {false, ""};
  auto res = rule_->Match(metadata, helper);
  const SysTime now = Now();
  if (res.first) {
    hit_count_.fetch_add(1, std::memory_order_relaxed);
    hit_at_.StoreIfChanged(now);
  } else {
    miss_count_.fetch_add(1, std::memory_order_relaxed);
    miss_at_.StoreIfChanged(now);
  }
  return res;
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) { return std::make_shared<RuleWrapper>(std::move(rule)); }

}  // namespace bk::rules::wrapper
