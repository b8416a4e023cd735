/*
 * Builds health checkers through a replaceable process-wide factory and falls back to one that
 * only stores settings. NewHealthCheck normalises the options first, so an installed factory and
 * the fallback receive the same defaults; a checker built before SetHealthCheckFactory runs stays
 * what it was.
 */
#include "engine/adapter/provider/health_check.h"

#include <mutex>

namespace bk::provider {

namespace {

std::mutex g_factory_mu;
HealthCheckFactory g_factory;

// Keeps the settings and the registrations so that providers and the
// controller can report them; runs no test.
class PassThroughHealthCheck : public HealthCheck {
 public:
  explicit PassThroughHealthCheck(HealthCheckOption o) : opt_(std::move(o)) {}
  void SetProxies(std::vector<ProxyPtr> proxies) override {
    std::lock_guard lock(mu_);
    opt_.Proxies = std::move(proxies);
  }
  std::string Url() const override { return opt_.Url; }
  StatusRanges ExpectedStatus() const override { return opt_.ExpectedStatus; }
  bool Auto() const override { return opt_.Interval != 0; }
  void RegisterHealthCheckTask(std::string, StatusRanges, std::string, std::uint32_t interval) override {
    std::lock_guard lock(mu_);
    // The first non-zero interval wins; a later registration cannot change it.
    if (opt_.Interval == 0) opt_.Interval = interval;
  }
  void Touch() override {}
  awaitable<void> Check() override { co_return; }
  void Process() override {}
  void Close() override {}

 private:
  std::mutex mu_;
  HealthCheckOption opt_;
};

}  // namespace

void SetHealthCheckFactory(HealthCheckFactory f) {
  std::lock_guard lock(g_factory_mu);
  g_factory = std::move(f);
}

HealthCheckPtr NewHealthCheck(HealthCheckOption opt) {
  if (opt.Timeout == 0) opt.Timeout = 5000;
  if (opt.Url.empty()) {
    opt.Interval = 0;
    opt.ExpectedStatus = {};
  }
  // The factory is copied under the lock and called outside it, so a slow factory blocks nobody
  // and one that calls SetHealthCheckFactory does not deadlock.
  HealthCheckFactory f;
  {
    std::lock_guard lock(g_factory_mu);
    f = g_factory;
  }
  if (f) return f(std::move(opt));
  return std::make_shared<PassThroughHealthCheck>(std::move(opt));
}

}  // namespace bk::provider
