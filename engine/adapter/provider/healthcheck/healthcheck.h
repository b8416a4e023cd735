// The health checker behind provider::HealthCheck: sweeps test every proxy
// against the main URL and the extra URLs groups register, at most 10 at a
// time per sweep and 32 at a time in the whole process; periodic sweeps
// skip proxies tested recently and, when lazy, pause while nobody uses
// the proxies.
#pragma once

#include "engine/adapter/provider/health_check.h"
#include "engine/common/singledo/singledo.h"
#include "engine/constant/context.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace bk::healthcheck {

using constant::awaitable;

// Process-wide number of URL tests that may run at once.
inline constexpr int kMaxConcurrentTests = 32;
// Tests one sweep runs at once.
inline constexpr int kMaxSweepTests = 10;

struct extraOption {
  constant::StatusRanges expectedStatus;
  std::set<std::string> filters;
};

class HealthCheck final : public provider::HealthCheck, public std::enable_shared_from_this<HealthCheck> {
 public:
  // Tasks (the periodic loop, tests) run on ex.
  HealthCheck(provider::HealthCheckOption opt, boost::asio::any_io_executor ex);
  ~HealthCheck() override;

  void SetProxies(std::vector<constant::ProxyPtr> proxies) override;
  std::string Url() const override { return url_; }
  constant::StatusRanges ExpectedStatus() const override { return expectedStatus_; }
  bool Auto() const override;
  void RegisterHealthCheckTask(std::string url, constant::StatusRanges expected, std::string filter,
                               std::uint32_t interval_seconds) override;
  void Touch() override;
  awaitable<void> Check() override { return checkWith(Duration::zero()); }
  void Process() override;
  void Close() override;

  // One sweep; proxies tested for a URL within window are skipped.
  awaitable<void> checkWith(Duration window);

  Duration Interval() const;
  Duration Timeout() const { return timeout_; }
  std::map<std::string, extraOption> Extra() const;

 private:
  static awaitable<void> process(std::shared_ptr<HealthCheck> self);
  awaitable<Result<bool>> sweep(Duration window);
  Duration window() const;

  ContextPtr ctx_;
  CancelFunc ctxCancel_;
  std::string url_;
  mutable std::mutex mu_;
  std::map<std::string, extraOption> extra_;
  std::vector<constant::ProxyPtr> proxies_;
  Duration interval_;
  bool lazy_;
  constant::StatusRanges expectedStatus_;
  // Nanoseconds since the epoch of the last touch; 0 until the first.
  std::atomic<std::int64_t> lastTouch_{0};
  singledo::Single<bool> singleDo_;
  Duration timeout_;
  boost::asio::any_io_executor ex_;
};

// Makes provider::NewHealthCheck build this checker, on the runtime's
// workers.
void InstallHealthCheckFactory();

}  // namespace bk::healthcheck
