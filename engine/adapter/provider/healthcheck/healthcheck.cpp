/*
 * Tests proxies against URLs in sweeps, on request or from a periodic loop. Process starts the
 * loop, which like Check goes through checkWith, where singleDo_ merges sweeps requested close
 * together; sweep then copies the proxies and URLs, and execute spawns one runOne per matching
 * proxy. A test passes two limits in order, the sweep's own slots and then the process-wide ones,
 * and g_running lets equal tests from different checkers share one run. Cancelling ctx_, through
 * Close or the destructor, stops the loop and makes tests that have not begun return without
 * testing.
 */
#include "engine/adapter/provider/healthcheck/healthcheck.h"

#include "engine/adapter/adapter.h"
#include "engine/common/async/runtime.h"
#include "engine/common/singleflight/latch.h"
#include "engine/common/utils/uuid.h"
#include "engine/log/log.h"
#include "engine/rules/common/regexp.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace bk::healthcheck {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A counting semaphore for tasks: waiters get a slot in arrival order and
// resume on their own executor.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}

  // The handler is posted even when a slot is free, so the caller resumes through its executor and
  // not inside the initiation, with the lock already released.
  awaitable<void> Acquire() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          std::unique_lock lock(mu_);
          if (free_ > 0) {
            --free_;
            lock.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          waiters_.push_back(Waiter{ex, std::move(handler)});
        },
        asio::use_awaitable);
  }

  void Release() {
    std::unique_lock lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The slot passes straight to the oldest waiter: free_ stays 0, so a newcomer cannot take it
    // first.
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }

 private:
  struct Waiter {
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> handler;
  };
  std::mutex mu_;
  int free_;
  std::deque<Waiter> waiters_;
};

Slots& globalSlots() {
  static Slots s(kMaxConcurrentTests);
  return s;
}

// Tests in progress, by proxy, URL and expected statuses: a second request
// for the same test waits for the running one.
std::mutex g_tableMu;
std::map<std::string, std::shared_ptr<singleflight::Latch>> g_running;

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The per-proxy URL test shared by every health check.
awaitable<void> urlTest(ContextPtr ctx, constant::ProxyPtr p, std::string url, constant::StatusRanges expected,
                        Duration window, Duration timeout) {
  // A zero window, as Check uses, skips nobody. With a 60 s window a test 59 s old is skipped and
  // one exactly 60 s old is repeated; a default time never counts as recent.
  if (window > Duration::zero()) {
    SysTime last = adapter::LastTestTime(*p, url);
    if (last != SysTime{} && DefaultClock().Now() - last < window) co_return;
  }
  // The address identifies the proxy. p keeps the proxy alive while the entry exists, so the
  // address cannot pass to another one meanwhile.
  const std::string key =
      fmt::format("{}\n{}\n{}", static_cast<const void*>(p.get()), url, expected.String());
  std::shared_ptr<singleflight::Latch> running;
  bool leader = false;
  {
    std::lock_guard l(g_tableMu);
    auto& slot = g_running[key];
    if (!slot) {
      slot = std::make_shared<singleflight::Latch>(1);
      leader = true;
    }
    running = slot;
  }
  // Joiners hold no process-wide slot while they wait, so they cannot keep the leader from getting
  // one.
  if (!leader) {
    co_await running->Wait();
    co_return;
  }
  // Joiners must not wait for ever, also when this frame is destroyed.
  struct Leave {
    const std::string& key;
    std::shared_ptr<singleflight::Latch> latch;
    bool slot = false;
    // The entry goes before the latch opens, so whoever comes after the end starts a new test
    // instead of joining a finished one. slot stays false until Acquire returns, so a frame
    // destroyed while queueing gives back nothing it did not get.
    ~Leave() {
      if (slot) globalSlots().Release();
      {
        std::lock_guard l(g_tableMu);
        g_running.erase(key);
      }
      latch->Done();
    }
  } leave{key, running};
  co_await globalSlots().Acquire();
  leave.slot = true;
  // Asked after the wait for a slot, because the checker may have been closed meanwhile.
  if (!ctx->Err()) {
    auto [tctx, cancel] = Context::WithTimeout(ctx, timeout);
    (void)co_await p->URLTest(tctx, url, expected);
    cancel();
  }
}

// One sweep's tests: at most kMaxSweepTests at once, and a count to wait on.
struct SweepGroup {
  Slots slots{kMaxSweepTests};
  singleflight::Latch wg;
};

awaitable<void> runOne(std::shared_ptr<SweepGroup> g, ContextPtr ctx, constant::ProxyPtr p, std::string url,
                       std::string id, constant::StatusRanges expected, Duration window, Duration timeout) {
  log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", p->Name(), url, id);
  co_await urlTest(ctx, p, url, expected, window, timeout);
  log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", p->Name(), url,
               p->AliveForTestUrl(url), p->LastDelayForTestUrl(url), id);
  g->slots.Release();
  g->wg.Done();
}

// Returns once the last test is spawned, not finished, so tests of successive URLs overlap within
// the same SweepGroup. The reference parameters must outlive the call, which sweep ensures by
// awaiting it.
awaitable<void> execute(std::shared_ptr<SweepGroup> g, ContextPtr ctx, const std::vector<constant::ProxyPtr>& proxies,
                        std::string url, const std::string& id, const extraOption& opt, Duration window,
                        Duration timeout) {
  url = trim(url);
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
    co_return;
  }
  std::shared_ptr<const rules::common::Regexp> filter;
  if (!opt.filters.empty()) {
    std::string pattern;
    // Filters are alternatives: {^hk, us} becomes ^hk|us, and a name matching either is tested. A
    // pattern that does not compile skips the whole URL.
    for (const auto& f : opt.filters) {
      if (!pattern.empty()) pattern += '|';
      pattern += f;
    }
    auto re = rules::common::Regexp::Compile(pattern, false);
    if (!re) {
      log::Debugln("Health Check filter {} of {} does not compile: {}", pattern, url, re.error().Message());
      co_return;
    }
    filter = *re;
  }
  auto ex = co_await asio::this_coro::executor;
  for (const auto& p : proxies) {
    if (filter && !filter->Find(p->Name())) continue;
    // Waiting before the spawn caps the sweep's live tasks at ten. Add must come before co_spawn,
    // so that Wait cannot see zero while a test is pending.
    co_await g->slots.Acquire();
    g->wg.Add(1);
    asio::co_spawn(ex, runOne(g, ctx, p, url, id, opt.expectedStatus, window, timeout), asio::detached);
  }
}

// Sleeps for d unless stop fires first; false when stopped.
awaitable<bool> sleepUnlessStopped(Duration d, std::stop_token stop) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the posted wake-up, which may run after this coroutine has finished.
  auto sig = std::make_shared<asio::cancellation_signal>();
  // The wake-up runs on the sleeper's executor, where the signal lives.
  std::stop_callback wake(stop, [ex, sig] {
    asio::post(ex, [sig] { sig->emit(asio::cancellation_type::terminal); });
  });
  bool slept = co_await asio::co_spawn(ex, DefaultClock().Sleep(d), asio::bind_cancellation_slot(sig->slot(), asio::use_awaitable));
  // Catches a stop that arrives just as the sleep ends by itself.
  co_return slept && !stop.stop_requested();
}

// The parameter keeps the checker alive for the whole detached sweep.
awaitable<void> checkHeld(std::shared_ptr<HealthCheck> self, Duration window) { co_await self->checkWith(window); }

}  // namespace

HealthCheck::HealthCheck(provider::HealthCheckOption opt, asio::any_io_executor ex)
    : url_(opt.Url),
      proxies_(std::move(opt.Proxies)),
      interval_(std::chrono::seconds(opt.Interval)),
      lazy_(opt.Lazy),
      expectedStatus_(opt.ExpectedStatus),
      singleDo_(1s),
      timeout_(std::chrono::milliseconds(opt.Timeout == 0 ? 5000 : opt.Timeout)),
      ex_(std::move(ex)) {
  std::tie(ctx_, ctxCancel_) = Context::WithCancel(Context::Background());
  if (url_.empty()) {
    interval_ = Duration::zero();
    expectedStatus_ = {};
  }
}

HealthCheck::~HealthCheck() { ctxCancel_(); }

void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard l(mu_);
  proxies_ = std::move(proxies);
}

bool HealthCheck::Auto() const { return Interval() != Duration::zero(); }

Duration HealthCheck::Interval() const {
  std::lock_guard l(mu_);
  return interval_;
}

std::map<std::string, extraOption> HealthCheck::Extra() const {
  std::lock_guard l(mu_);
  return extra_;
}

void HealthCheck::RegisterHealthCheckTask(std::string url, constant::StatusRanges expected, std::string filter,
                                          std::uint32_t interval_seconds) {
  url = trim(url);
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  // "^hk` us " gives {^hk, us}: pieces are split at backticks, trimmed, and dropped when empty.
  std::set<std::string> filters;
  if (std::string f = trim(filter); !f.empty()) {
    for (std::size_t start = 0;;) {
      auto end = f.find('`', start);
      std::string piece = trim(std::string_view(f).substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (!piece.empty()) filters.insert(std::move(piece));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::lock_guard l(mu_);
  // Set before the lookup, so even a repeated URL can supply the interval, but only while there is
  // none.
  if (interval_ == Duration::zero()) interval_ = std::chrono::seconds(interval_seconds);
  // For a known URL the first expected statuses stay and only filters are added.
  if (auto it = extra_.find(url); it != extra_.end()) {
    if (!filters.empty()) it->second.filters.insert(filters.begin(), filters.end());
    log::Debugln("health check url: {} exists", url);
    return;
  }
  extra_[url] = extraOption{std::move(expected), std::move(filters)};
}

void HealthCheck::Touch() {
  lastTouch_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(DefaultClock().Now().time_since_epoch()).count());
}

void HealthCheck::Close() { ctxCancel_(); }

// An interval of 300 s gives 60 s, 60 s gives 30 s, and none gives 0, which skips nobody.
Duration HealthCheck::window() const { return std::min(Interval() / 2, Duration(60s)); }

void HealthCheck::Process() { asio::co_spawn(ex_, process(shared_from_this()), asio::detached); }

// Holds self, so a checker whose loop is running lives until Close; the destructor cannot be what
// ends the loop.
awaitable<void> HealthCheck::process(std::shared_ptr<HealthCheck> self) {
  const auto stop = self->ctx_->Done();
  // The first sweep is never skipped for laziness.
  asio::co_spawn(self->ex_, checkHeld(self, self->window()), asio::detached);
  for (;;) {
    const Duration interval = self->Interval();
    if (interval <= Duration::zero()) co_return;
    if (!co_await sleepUnlessStopped(interval, stop)) co_return;
    const std::int64_t touched = self->lastTouch_.load();
    const auto since = DefaultClock().Now() - SysTime(std::chrono::nanoseconds(touched));
    // With a 60 s interval, a touch 30 s before the tick lets the sweep run; one 60 s old does
    // not.
    if (self->lazy_ && (touched == 0 || since >= interval)) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await self->checkWith(self->window());
  }
}

awaitable<void> HealthCheck::checkWith(Duration window) {
  {
    std::lock_guard l(mu_);
    // Returning here keeps an empty list from counting as a sweep that later callers would share.
    if (proxies_.empty()) co_return;
  }
  auto self = shared_from_this();
  auto run = [self, window]() { return self->sweep(window); };
  (void)co_await singleDo_.Do(std::move(run));
}

awaitable<Result<bool>> HealthCheck::sweep(Duration window) {
  const std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {{{}}}", id);
  // Copies, so no lock is held across the awaits and SetProxies affects only later sweeps.
  std::vector<constant::ProxyPtr> proxies;
  std::map<std::string, extraOption> extra;
  {
    std::lock_guard l(mu_);
    proxies = proxies_;
    extra = extra_;
  }
  auto g = std::make_shared<SweepGroup>();
  co_await execute(g, ctx_, proxies, url_, id, extraOption{expectedStatus_, {}}, window, timeout_);
  for (const auto& [url, opt] : extra) co_await execute(g, ctx_, proxies, url, id, opt, window, timeout_);
  co_await g->wg.Wait();
  log::Debugln("Finish A Health Checking {{{}}}", id);
  co_return true;
}

// Each checker stays tied to the worker that Next returned when it was built.
void InstallHealthCheckFactory() {
  provider::SetHealthCheckFactory([](provider::HealthCheckOption o) -> provider::HealthCheckPtr {
    return std::make_shared<HealthCheck>(std::move(o), async::Runtime::Default().Next().get_executor());
  });
}

}  // namespace bk::healthcheck
