/*
 * Implements the state that providers share: a name, a proxy list with its version, and a health
 * check. Readers copy the list or the version under a shared lock, while setProxies changes both
 * under an exclusive one and passes the new list on to the health check. Initial starts periodic
 * checking, and a closed flag makes sure a provider closes its health check once, through Close or
 * the destructor.
 */
#include "engine/adapter/provider/provider.h"

#include "engine/common/text/json_escape.h"
#include "engine/common/text/time_format.h"

#include <mutex>

namespace bk::provider {

BaseProvider::BaseProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {}

// CloseInner is not called here: once a base destructor runs, the derived part is gone and its
// override can no longer be reached.
BaseProvider::~BaseProvider() {
  if (!closed_.exchange(true)) hc_->Close();
}

std::int64_t BaseProvider::Count() const {
  std::shared_lock lock(mutex_);
  return static_cast<std::int64_t>(proxies_.size());
}

awaitable<void> BaseProvider::HealthCheck() { co_await hc_->Check(); }

// Returns a copy, so callers can walk the list without the lock while setProxies replaces it.
std::vector<ProxyPtr> BaseProvider::Proxies() const {
  std::shared_lock lock(mutex_);
  return proxies_;
}

void BaseProvider::RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                           std::uint32_t interval_seconds) {
  hc_->RegisterHealthCheckTask(std::move(url), std::move(expected), std::move(filter), interval_seconds);
}

std::uint32_t BaseProvider::Version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

awaitable<Status> BaseProvider::Initial() {
  if (hc_->Auto()) hc_->Process();
  co_return Ok();
}

void BaseProvider::setProxies(std::vector<ProxyPtr> proxies) {
  std::unique_lock lock(mutex_);
  proxies_ = std::move(proxies);
  ++version_;
  // Still under the lock, so two concurrent replacements reach the health check in the same order
  // as they reach proxies_.
  hc_->SetProxies(proxies_);
}

Result<std::string> BaseProvider::MarshalJSON() const {
  std::string out = "{\"name\":";
  text::AppendJSONString(out, Name());
  out += ",\"type\":\"Proxy\",\"vehicleType\":";
  text::AppendJSONString(out, constant::provider::String(VehicleType()));
  out += ",\"proxies\":[";
  bool first = true;
  // Works on a snapshot, so the lock is not held while proxies serialize themselves. One proxy
  // that fails makes the whole call fail.
  for (const auto& p : Proxies()) {
    auto j = p->MarshalJSON();
    if (!j) return Fail(j.error());
    if (!first) out += ',';
    first = false;
    out += *j;
  }
  out += "],\"testUrl\":";
  text::AppendJSONString(out, hc_->Url());
  out += ",\"expectedStatus\":";
  text::AppendJSONString(out, hc_->ExpectedStatus().String());
  out += ",\"updatedAt\":";
  SysTime at = UpdatedAt();
  // An unset time is the zero time of year 1.
  text::AppendJSONString(out, at == SysTime{} ? std::string("0001-01-01T00:00:00Z") : text::FormatRFC3339Nano(at));
  out += ExtraJSON();
  out += '}';
  return out;
}

Status BaseProvider::Close() {
  // The exchange lets a single caller through; a concurrent second caller returns Ok at once,
  // possibly before the first has finished closing.
  if (closed_.exchange(true)) return Ok();
  hc_->Close();
  CloseInner();
  return Ok();
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                                  HealthCheckPtr hc) {
  if (proxies.empty()) return Fail("provider need one proxy at least");
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

}  // namespace bk::provider
