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

std::pair<bool, std::string> RuleWrapper::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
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
