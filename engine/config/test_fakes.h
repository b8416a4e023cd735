// Outbound and provider stand-ins for the section tests.
#pragma once

#include "engine/config/proxies.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bk::config::testing_fakes {

using constant::AdapterType;

// Holds a name, a type and a dialer name, and opens no connection. The dialling and testing calls
// are coroutines that end with the error "fake", so the caller meets the failure when it awaits
// the result, not when it makes the call.
class FakeProxy : public constant::Proxy {
 public:
  // Without dialer_proxy, ProxyInfo() reports an empty DialerProxy, which the interface defines as
  // dialling directly.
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
    // The struct needs its namespace here because the method of the same name hides it inside the
    // class.
    constant::ProxyInfo i;
    i.DialerProxy = dialer_proxy_;
    return i;
  }
  // UDP is reported as supported although ListenPacketContext fails, so a check of this flag
  // passes and only opening the packet connection gives an error.
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  // Gives nullptr for a fake of type Selector too, so code that follows a group to its member
  // stops at the fake group.
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  // Together with AliveForTestUrl this describes an outbound that is alive but was never measured.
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

// Its proxy list is fixed at construction: Initial and Update succeed without touching it, and
// Version stays 1, so code that compares versions sees no change.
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
  // Returns a copy of the list that shares the proxies, so a caller may reorder its copy without
  // affecting the provider.
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, constant::StatusRanges, std::string, std::uint32_t) override {}
  void Touch() override {}
  std::uint32_t Version() const override { return 1; }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
};

// A missing key and a value that is not a string both give "". A "type" of 5 therefore counts as
// missing in parse_proxy.
inline std::string TextOf(const structure::Value& m, const char* key) {
  const auto* v = m.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// Builders that make fakes: built-ins by kind, proxies and groups by name.
inline ProxyBuilders FakeBuilders() {
  // The lambdas capture nothing, so the returned set does not depend on this call's locals.
  ProxyBuilders b;
  b.builtin = [](const std::string& name) -> Result<constant::ProxyPtr> {
    static const std::map<std::string, AdapterType> kinds{
        {"DIRECT", AdapterType::Direct},         {"REJECT", AdapterType::Reject},
        {"REJECT-DROP", AdapterType::RejectDrop}, {"COMPATIBLE", AdapterType::Compatible},
        {"PASS", AdapterType::Pass},             {"PASS-RULE", AdapterType::PassRule}};
    // at() throws std::out_of_range for a name outside the table instead of returning a failed
    // Result, so callers may ask only for the six names above.
    return std::make_shared<FakeProxy>(name, kinds.at(name));
  };
  b.parse_proxy = [](const structure::Value& m) -> Result<constant::ProxyPtr> {
    // Only the presence of a type is checked: whatever its text, the result is a Socks5 fake. A
    // missing name is accepted and gives an empty Name().
    if (TextOf(m, "type").empty()) return Fail("missing type");
    return std::make_shared<FakeProxy>(TextOf(m, "name"), AdapterType::Socks5, TextOf(m, "dialer-proxy"));
  };
  b.parse_group = [](const structure::Value& m, const ProxyTable&, const ProviderTable&,
                     const std::vector<std::string>&, const std::vector<std::string>&) -> Result<constant::ProxyPtr> {
    // The tables and name lists are ignored, so a group that refers to an unknown member still
    // builds, and each kind of group becomes a Selector.
    return std::make_shared<FakeProxy>(TextOf(m, "name"), AdapterType::Selector);
  };
  b.parse_provider = [](const std::string& name, const structure::Value&)
      -> Result<constant::provider::ProxyProviderPtr> {
    // The definition is not read; the provider starts and stays empty, with a Count() of 0.
    return std::make_shared<FakeProvider>(name, std::vector<constant::ProxyPtr>{});
  };
  // Unlike parse_provider this keeps the proxies it is given, so Proxies() returns the same
  // pointers in the same order.
  b.compatible_provider = [](const std::string& name, const std::vector<constant::ProxyPtr>& ps)
      -> Result<constant::provider::ProxyProviderPtr> { return std::make_shared<FakeProvider>(name, ps); };
  b.selector = [](const std::string& name, const std::vector<constant::provider::ProxyProviderPtr>&,
                  const constant::ProxyPtr&) -> Result<constant::ProxyPtr> {
    return std::make_shared<FakeProxy>(name, AdapterType::Selector);
  };
  return b;
}

}  // namespace bk::config::testing_fakes
