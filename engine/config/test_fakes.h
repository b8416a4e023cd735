// Outbound and provider stand-ins for the section tests.
#pragma once

#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bk::config::testing_fakes {

using constant::AdapterType;

class FakeProxy : public constant::Proxy {
 public:
  FakeProxy(std::string name, AdapterType type, std::string dialer_proxy = {})
      : name_(std::move(name)), type_(type), dialer_proxy_(std::move(dialer_proxy)) {}
  std::string Addr() const override { return {}; }
  Status Close() override { return Ok(); }
  constant::awaitable<Result<constant::ConnPtr>> DialContext(bk::ContextPtr, constant::MetadataPtr) override {
    co_return Fail("fake");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  constant::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(bk::ContextPtr,
                                                                          constant::MetadataPtr) override {
    co_return Fail("fake");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo i;
    i.DialerProxy = dialer_proxy_;
    return i;
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(const std::string&) const override { return constant::kDelayUnknown; }
  constant::awaitable<Result<std::uint16_t>> URLTest(bk::ContextPtr, std::string,
                                                     constant::StatusRanges) override {
    co_return Fail("fake");
  }

  std::vector<std::string> members;

 private:
  std::string name_;
  AdapterType type_;
  std::string dialer_proxy_;
};

class FakeProvider : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<constant::ProxyPtr> proxies)
      : name_(std::move(name)), proxies_(std::move(proxies)) {}
  constant::awaitable<Status> Initial() override { co_return Ok(); }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return {}; }
  constant::awaitable<Status> Update() override { co_return Ok(); }
  constant::provider::VehicleType VehicleType() const override { return {}; }
  std::int64_t Count() const override { return static_cast<std::int64_t>(proxies_.size()); }
  constant::awaitable<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, constant::StatusRanges, std::string, std::uint32_t) override {}
  void Touch() override {}
  std::uint32_t Version() const override { return 1; }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
};

}  // namespace bk::config::testing_fakes
