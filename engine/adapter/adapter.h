// Proxy: the record through which the engine sees every outbound. It wraps
// one adapter and keeps what the adapter does not: an alive flag and the
// last ten latency results, overall and per test URL.
#pragma once

#include "engine/common/queue/queue.h"
#include "engine/constant/adapters.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace bk::adapter {

using constant::awaitable;

// Room of every delay history.
inline constexpr std::size_t kDefaultHistoriesNum = 10;

// Measure a second request over the same connection, so the delay leaves
// out the dial and handshakes ("unified-delay").
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

// Called with (url, proxy name, delay; 0 for a failure) after every test.
// Set once at start; it must not block.
using DelayResultHook = std::function<void(const std::string& url, const std::string& name, std::uint16_t delay)>;
void SetDelayResultHook(DelayResultHook hook);

struct internalProxyState {
  std::atomic<bool> alive{true};
  queue::Queue<constant::DelayHistory> history{kDefaultHistoriesNum};
};
using ProxyStatePtr = std::shared_ptr<internalProxyState>;

class proxyStates {
 public:
  ProxyStatePtr Load(const std::string& url) const;
  // The state of url, made by maker when there is none; loaded tells which.
  ProxyStatePtr LoadOrStoreFn(const std::string& url, const std::function<ProxyStatePtr()>& maker, bool* loaded);
  void Range(const std::function<bool(const std::string&, const ProxyStatePtr&)>& visit) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ProxyStatePtr> m_;
};

class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  // Forwarded to the adapter.
  std::string Addr() const override { return adapter_->Addr(); }
  Status Close() override { return adapter_->Close(); }
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  std::uint16_t LastDelayForTestUrl(const std::string& url) const override;
  // The time of the newest result for url; the zero time when none.
  SysTime LastTestTime(const std::string& url) const;
  awaitable<Result<std::uint16_t>> URLTest(ContextPtr ctx, std::string url, constant::StatusRanges expected) override;
  // The adapter's JSON with the histories and settings added, keys sorted.
  Result<std::string> MarshalJSON() const override;

  bool Alive() const { return alive_.load(); }

 private:
  void record(const std::string& url, std::uint16_t t, bool ok, bool satisfied);

  constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  queue::Queue<constant::DelayHistory> history_{kDefaultHistoriesNum};
  proxyStates extra_;
};
using ProxyPtr = std::shared_ptr<Proxy>;

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

// The destination of a test URL: its port, or 80/443 by scheme.
Result<constant::MetadataPtr> urlToMetadata(const std::string& url);

// LastTestTime of p when it is a Proxy record; the zero time otherwise.
SysTime LastTestTime(const constant::Proxy& p, const std::string& url);

}  // namespace bk::adapter
