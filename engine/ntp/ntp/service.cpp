/*
 * Runs the periodic clock measurement as one coroutine per service and swaps services when the
 * settings change. ReCreateNTPService stops the old service, parses the address, picks the
 * exchange function and starts Loop, which alternates Update with a sleep until it is stopped.
 * Update passes the measured offset to SetOffset, where ntp::Now picks it up. Stop only requests
 * the end, so an old loop may still be finishing while a new one runs. One mutex guards the
 * current service, another the tuning and the proxy factory.
 */
#include "engine/ntp/ntp/service.h"

#include "engine/common/async/runtime.h"
#include "engine/common/text/duration_format.h"
#include "engine/log/log.h"
#include "engine/ntp/time.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/chrono.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace bk::ntp {
namespace {

namespace asio = boost::asio;

std::mutex g_tuning_mu;
ServiceTuning g_tuning;
ProxyExchangeFactory g_proxy_factory;

std::mutex g_service_mu;
std::shared_ptr<Service> g_service;

Status SetSystemTime(SysTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // settimeofday wants seconds and microseconds apart: 1'700'000'000'120'000 us becomes
  // 1'700'000'000 and 120'000.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (settimeofday(&tv, nullptr) != 0) return Failf("{}", std::strerror(errno));
  return Ok();
}

std::string LocalTimeText(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// The name is taken by value so that the coroutine frame owns it while it waits to be run.
asio::awaitable<Result<Reply>> MissingProxy(std::string name) { co_return Failf("proxyName[{}] not found", name); }

}  // namespace

// Held by shared_ptr so that the cancel posted by Stop still finds its signal if the service is
// gone by then.
struct Service::State {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> sync{false};
  asio::cancellation_signal signal;
  asio::any_io_executor ex;
  // The offset this service stored last, for the conditional reset.
  std::atomic<std::int64_t> stored{0};
};

void SetProxyExchangeFactory(ProxyExchangeFactory f) {
  std::lock_guard lock(g_tuning_mu);
  g_proxy_factory = std::move(f);
}

void SetServiceTuning(ServiceTuning t) {
  std::lock_guard lock(g_tuning_mu);
  g_tuning = std::move(t);
}

Service::Service(std::string host, std::uint16_t port, std::chrono::minutes interval, ExchangeFunc exchange,
                 std::chrono::nanoseconds timeout, bool sync_system_time)
    : host_(std::move(host)),
      port_(port),
      interval_(interval),
      exchange_(std::move(exchange)),
      timeout_(timeout),
      sync_system_time_(sync_system_time),
      state_(std::make_shared<State>()) {
  // This is the live flag, which Update clears after a failed clock write; sync_system_time_ keeps
  // the value asked for.
  state_->sync = sync_system_time;
}

void Service::Start(asio::any_io_executor ex) {
  log::Infoln("NTP service start, sync system time is {}", state_->sync.load());
  state_->ex = ex;
  // The service must already be owned by a shared_ptr, or this throws. The coroutine keeps the
  // reference until Loop ends, so replacing g_service cannot destroy a running service.
  auto self = shared_from_this();
  asio::co_spawn(ex, [self]() -> asio::awaitable<void> { co_await self->Loop(); },
                 asio::bind_cancellation_slot(state_->signal.slot(), asio::detached));
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  // Set before the signal goes out, so code that continues after a cancelled wait already finds
  // it.
  state_->cancelled = true;
  if (state_->ex) {
    auto st = state_;
    // A cancellation signal has no locking of its own, so it is emitted on the executor that runs
    // the loop and not on the caller's thread.
    asio::post(st->ex, [st] { st->signal.emit(asio::cancellation_type::terminal); });
  }
}

asio::awaitable<Status> Service::Update() {
  Result<Reply> reply = Fail("no exchange");
  for (int attempt = 0; attempt < 3; ++attempt) {
    reply = co_await exchange_(host_, port_, timeout_);
    if (reply) break;
    // Being stopped is no failure: Ok keeps Loop from logging a warning.
    if (state_->cancelled) co_return Ok();
  }
  if (!reply) co_return Fail(reply.error());
  auto off = reply->offset;
  // The offset is server minus local, so +2 s means the local clock is 2 s behind. The other
  // branch negates it to print a positive length.
  if (off > std::chrono::nanoseconds(0)) {
    log::Infoln("System clock is behind NTP time by {}", text::FormatDuration(off));
  } else if (off < std::chrono::nanoseconds(0)) {
    log::Infoln("System clock is ahead of NTP time by {}", text::FormatDuration(-off));
  }
  state_->stored = off.count();
  SetOffset(off);
  if (state_->sync) {
    if (auto st = SetSystemTime(reply->transmit); !st) {
      log::Errorln("Write time to system: {}", st.error().Message());
      // One failed write ends syncing for this service, so the error is not logged again every
      // interval.
      state_->sync = false;
    } else {
      log::Infoln("Sync system time success: {}", LocalTimeText(reply->transmit));
    }
  }
  co_return Ok();
}

// Measures before the first sleep; a failed update waits a full interval like a good one. If
// nothing was ever stored, the final reset expects 0 and leaves another value, say 700 ms, alone.
asio::awaitable<void> Service::Loop() {
  auto st = state_;
  while (!st->cancelled) {
    if (auto r = co_await Update(); !r) log::Warnln("Sync time failed: {}", r.error().Message());
    if (st->cancelled) break;
    bool slept = co_await DefaultClock().Sleep(interval_);
    if (!slept) break;
  }
  // Only our own value goes: a newer service may have stored one already.
  ResetOffsetIf(std::chrono::nanoseconds(st->stored.load()));
}

std::string ServerAddress(const std::string& server, std::int64_t port) {
  if (server.find(':') != std::string::npos) return fmt::format("[{}]:{}", server, port);
  return fmt::format("{}:{}", server, port);
}

void ReCreateNTPService(const std::string& server, std::int64_t interval_minutes, const std::string& dialer_proxy,
                        bool write_to_system) {
  std::lock_guard lock(g_service_mu);
  // Stopping comes before the checks, so a refused address such as one with port 70000 also leaves
  // no sync running.
  if (g_service) g_service->Stop();
  if (server.empty() || interval_minutes <= 0) return;

  std::string host = server;
  std::uint16_t port = 123;
  // "[2001:db8::1]:123" splits at its last colon, then loses the brackets. Without a colon the
  // whole text is the host and port 123 stays.
  if (auto colon = server.rfind(':'); colon != std::string::npos) {
    host = server.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string_view p = std::string_view(server).substr(colon + 1);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The port must be digits to the end: "12x" stops early and an empty port does not parse.
    if (ec != std::errc() || ptr != p.data() + p.size() || v > 65535) {
      log::Warnln("Sync time failed: invalid NTP server address {}", server);
      return;
    }
    port = static_cast<std::uint16_t>(v);
  }

  ServiceTuning tuning;
  ProxyExchangeFactory factory;
  {
    // Copied under the lock, so the factory is called without it. Later changes to the tuning
    // reach only services made afterwards.
    std::lock_guard tl(g_tuning_mu);
    tuning = g_tuning;
    factory = g_proxy_factory;
  }
  ExchangeFunc exchange = tuning.exchange ? tuning.exchange : ExchangeFunc(Exchange);
  if (!dialer_proxy.empty()) {
    if (factory) {
      exchange = factory(dialer_proxy);
    } else {
      exchange = [dialer_proxy](std::string, std::uint16_t, std::chrono::nanoseconds) {
        return MissingProxy(dialer_proxy);
      };
    }
  }
  g_service = std::make_shared<Service>(host, port, std::chrono::minutes(interval_minutes), std::move(exchange),
                                        tuning.timeout, write_to_system);
  g_service->Start(async::Runtime::Default().NextExecutor());
}

}  // namespace bk::ntp
