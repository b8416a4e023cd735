/*
 * Builds and caches the member list of a proxy group, measures its members, and turns failed dials
 * into provider health checks. Filter texts are compiled first, so a bad pattern is reported
 * before a group is constructed. Dials and first writes feed one failure counter through
 * onDialFailed and onDialSuccess; a series of failures inside the time window, or one refused
 * connection, runs the health check function passed in by the caller. The cached list has a plain
 * mutex, the failure series an async one that may be held across a suspension.
 */
#include "engine/adapter/outboundgroup/group_base.h"

#include "engine/common/async/runtime.h"
#include "engine/common/callback/callback_conn.h"
#include "engine/common/net/upstream.h"
#include "engine/common/singleflight/latch.h"
#include "engine/log/log.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace bk::outboundgroup {

namespace {

std::mutex g_test_url_mu;
std::string g_test_url = "https://www.gstatic.com/generate_204";

// Keeps empty pieces: a text of A and two separators gives A and two empty strings, and an empty
// text gives one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

outbound::BaseOption groupBaseOption(const GroupBaseOption& g) {
  outbound::BaseOption o;
  o.Name = g.Name;
  o.Type = g.Type;
  return o;
}

bool Uncounted(constant::AdapterType k) {
  using constant::AdapterType;
  return k == AdapterType::Direct || k == AdapterType::Reject || k == AdapterType::RejectDrop ||
         k == AdapterType::Compatible || k == AdapterType::Pass;
}

}  // namespace

std::string DefaultTestURL() {
  std::lock_guard lock(g_test_url_mu);
  return g_test_url;
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lock(g_test_url_mu);
  g_test_url = std::move(url);
}

const Error& ErrProxyNotExist() {
  static const Error e("proxy not exist");
  return e;
}

std::string LowerKind(constant::AdapterType t) { return Lower(constant::String(t)); }

Result<std::vector<rules::common::RegexpPtr>> CompileFilters(const std::string& text) {
  std::vector<rules::common::RegexpPtr> out;
  // Without this exit Split would yield one empty pattern, which as an exclude filter would match
  // every name and remove all members.
  if (text.empty()) return out;
  for (const auto& piece : Split(text, '`')) {
    auto re = rules::common::Regexp::Compile(piece, false);
    if (!re) return Fail(Error::Wrap(fmt::format("invalid filter pattern {}", piece), re.error()));
    out.push_back(std::move(*re));
  }
  return out;
}

Result<CompiledFilters> CompileGroupFilters(const GroupBaseOption& opt) {
  CompiledFilters f;
  BK_TRY(f.exclude, CompileFilters(opt.ExcludeFilter));
  BK_TRY(f.filter, CompileFilters(opt.Filter));
  return f;
}

GroupBase::GroupBase(GroupBaseOption opt, CompiledFilters filters)
    : outbound::Base(groupBaseOption(opt)),
      hidden_(opt.Hidden),
      icon_(std::move(opt.Icon)),
      filterRegs_(std::move(filters.filter)),
      excludeFilterRegs_(std::move(filters.exclude)),
      providers_(std::move(opt.Providers)),
      failedTestMux_(boost::asio::system_executor()),
      testTimeout_(opt.TestTimeout == 0 ? 5000 : opt.TestTimeout),
      maxFailedTimes_(opt.MaxFailedTimes == 0 ? 5 : opt.MaxFailedTimes),
      emptyFallback_(std::move(opt.EmptyFallback)) {
  if (!opt.ExcludeType.empty()) {
    for (auto& t : Split(opt.ExcludeType, '|')) excludeTypeArray_.push_back(Lower(t));
  }
}

ProxyList GroupBase::GetProxies(bool touch) {
  // Versions are read before the member lists. If a provider changes in between, the newer list is
  // stored under the older version, and the next call sees a mismatch and rebuilds.
  std::vector<std::uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& pd : providers_) {
    if (touch) pd->Touch();
    versions.push_back(pd->Version());
  }

  std::lock_guard lock(getProxiesMutex_);
  if (providerProxies_ && providerVersions_ == versions) return providerProxies_;

  std::vector<ProxyPtr> proxies;
  if (filterRegs_.empty()) {
    for (const auto& pd : providers_) {
      auto ps = pd->Proxies();
      proxies.insert(proxies.end(), ps.begin(), ps.end());
    }
  } else {
    for (const auto& pd : providers_) {
      auto ps = pd->Proxies();
      // Members of a Compatible provider skip the filter but not the exclusions further down.
      if (pd->VehicleType() == constant::provider::VehicleType::Compatible) {
        proxies.insert(proxies.end(), ps.begin(), ps.end());
        continue;
      }
      // Names are unique per provider only. With patterns A and B, the names B1, A1, A2, AB come
      // out as A1, A2, AB, B1: the pattern loop is the outer one, and AB is already taken when B
      // reaches it.
      std::set<std::string> taken;
      for (const auto& re : filterRegs_) {
        for (const auto& p : ps) {
          std::string name = p->Name();
          if (re->Find(name) && taken.insert(name).second) proxies.push_back(p);
        }
      }
    }
  }

  // The loop above orders by pattern inside each provider, so several providers need a second
  // pass. A1, B1 from one and A1, A2, B2 from the next become A1, A2, B1, B2, with the repeated A1
  // dropped. A single pattern needs no regrouping, and repeats across providers then stay.
  if (providers_.size() > 1 && filterRegs_.size() > 1) {
    std::vector<ProxyPtr> regrouped;
    std::set<std::string> seen;
    for (const auto& re : filterRegs_) {
      for (const auto& p : proxies) {
        std::string name = p->Name();
        if (re->Find(name) && seen.insert(name).second) regrouped.push_back(p);
      }
    }
    // Members that no pattern matched, which come from Compatible providers, go to the end, also
    // once per name.
    for (const auto& p : proxies) {
      if (seen.insert(p->Name()).second) regrouped.push_back(p);
    }
    proxies = std::move(regrouped);
  }

  if (!excludeFilterRegs_.empty()) {
    std::erase_if(proxies, [&](const ProxyPtr& p) {
      std::string name = p->Name();
      return std::any_of(excludeFilterRegs_.begin(), excludeFilterRegs_.end(),
                         [&](const auto& re) { return re->Find(name); });
    });
  }
  if (!excludeTypeArray_.empty()) {
    std::erase_if(proxies, [&](const ProxyPtr& p) {
      std::string kind = LowerKind(p->Type());
      return std::find(excludeTypeArray_.begin(), excludeTypeArray_.end(), kind) != excludeTypeArray_.end();
    });
  }

  if (proxies.empty()) {
    // Not cached: the next call looks again.
    return std::make_shared<const std::vector<ProxyPtr>>(std::vector<ProxyPtr>{emptyFallback_});
  }
  providerVersions_ = std::move(versions);
  providerProxies_ = std::make_shared<const std::vector<ProxyPtr>>(std::move(proxies));
  return providerProxies_;
}

void GroupBase::Touch() {
  for (const auto& pd : providers_) pd->Touch();
}

namespace {

struct UrlTestState {
  std::mutex mu;
  DelayMap delays;
  singleflight::Latch wg;
};

awaitable<void> testOne(std::shared_ptr<UrlTestState> st, ProxyPtr p, ContextPtr ctx, std::string url,
                        StatusRanges expected) {
  auto r = co_await p->URLTest(ctx, url, expected);
  if (r) {
    std::lock_guard lock(st->mu);
    st->delays[p->Name()] = *r;
  }
  // Signalled for failures too, and after the delay is stored; otherwise URLTest would wait
  // forever or read the map too early.
  st->wg.Done();
}

awaitable<void> checkOne(std::shared_ptr<singleflight::Latch> wg, ProxyProviderPtr pd) {
  co_await pd->HealthCheck();
  wg->Done();
}

}  // namespace

awaitable<Result<DelayMap>> GroupBase::URLTest(ContextPtr ctx, std::string url, StatusRanges expected) {
  ProxyList members = GetProxies(false);
  auto ex = co_await boost::asio::this_coro::executor;
  auto st = std::make_shared<UrlTestState>();
  // The full count is added before the first task starts, so a quick member cannot release Wait
  // while others are still to be spawned.
  st->wg.Add(static_cast<std::int64_t>(members->size()));
  for (const auto& p : *members) async::Spawn(ex, testOne(st, p, ctx, url, expected));
  co_await st->wg.Wait();
  std::lock_guard lock(st->mu);
  if (st->delays.empty()) co_return Fail("get delay: all proxies timeout");
  co_return st->delays;
}

void GroupBase::onDialFailed(const boost::asio::any_io_executor& ex, constant::AdapterType kind, const Error& err,
                             HealthCheckFn hc) {
  // Decided before failureTask looks at the message, so even a refused connection starts no check
  // for these kinds.
  if (Uncounted(kind) || err.Is(outbound::ErrNotSupport())) return;
  async::Spawn(ex, failureTask(SelfBase(), err, std::move(hc)));
}

awaitable<void> GroupBase::failureTask(std::shared_ptr<GroupBase> self, Error err, HealthCheckFn hc) {
  if (err.Message().find("connection refused") != std::string::npos) {
    co_await hc();
    co_return;
  }
  // Failures are handled one at a time, since failedTime_ is not atomic. The guard also spans the
  // check below, so failures that arrive meanwhile wait for it to end.
  auto guard = co_await self->failedTestMux_.Lock();
  std::int64_t old = self->failedTimes_.fetch_add(1);
  std::int64_t now_count = old + 1;
  auto now = DefaultClock().Steady();
  if (old == 0) {
    log::Debugln("ProxyGroup: {} first failed", self->Name());
    self->failedTime_ = now;
    co_return;
  }
  // With the default 5000 ms and 5 failures, dials failing at 0, 1, 2, 3 and 4 s reach five and
  // start the check. A failure 5001 ms after the first sets the count to 0 and is itself not
  // counted; the next one opens a new window.
  if (now - self->failedTime_ > std::chrono::milliseconds(self->testTimeout_)) {
    self->failedTimes_.store(0);
    co_return;
  }
  log::Debugln("ProxyGroup: {} failed count: {}", self->Name(), now_count);
  if (now_count >= self->maxFailedTimes_) {
    log::Warnln("because {} failed multiple times, activate health check", self->Name());
    co_await hc();
  }
}

void GroupBase::onDialSuccess() {
  // While a check runs the count is left alone; healthCheck clears it at the end.
  if (!failedTesting_.load()) failedTimes_.store(0);
}

awaitable<void> GroupBase::healthCheck() {
  // The exchange tests and sets in one step, so of two concurrent callers one goes on and the
  // other returns without waiting for the running check.
  if (failedTesting_.exchange(true)) co_return;
  auto self = SelfBase();
  auto ex = co_await boost::asio::this_coro::executor;
  auto wg = std::make_shared<singleflight::Latch>(static_cast<std::int64_t>(providers_.size()));
  for (const auto& pd : providers_) async::Spawn(ex, checkOne(wg, pd));
  co_await wg->Wait();
  failedTesting_.store(false);
  failedTimes_.store(0);
}

awaitable<Result<constant::ConnPtr>> GroupBase::countedDial(ContextPtr ctx, MetadataPtr metadata, ProxyPtr member,
                                                            HealthCheckFn hc) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto r = co_await member->DialContext(ctx, metadata);
  constant::AdapterType kind = member->Type();
  if (!r) {
    onDialFailed(ex, kind, r.error(), hc);
    co_return r;
  }
  (*r)->AppendToChains(*this);
  if (net::NeedHandshake(r->get())) {
    // The callback is handed to the connection, so it holds the group weakly; a long-lived
    // connection does not keep a removed group in memory.
    std::weak_ptr<GroupBase> weak = SelfBase();
    auto cb = [weak, ex, kind, hc](const std::optional<Error>& err) {
      auto self = weak.lock();
      if (!self) return;
      if (err) {
        self->onDialFailed(ex, kind, *err, hc);
      } else {
        self->onDialSuccess();
      }
    };
    co_return callback::NewFirstWriteCallBackConn(std::move(*r), std::move(cb));
  }
  co_return r;
}

void GroupBase::baseJSON(nlohmann::json& j) {
  std::vector<std::string> all;
  for (const auto& p : *GetProxies(false)) all.push_back(p->Name());
  j["all"] = std::move(all);
  j["emptyFallback"] = emptyFallback_ ? emptyFallback_->Name() : std::string();
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  j["type"] = std::string(constant::String(Type()));
}

}  // namespace bk::outboundgroup
