#include "engine/adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <atomic>

namespace bk::provider {
namespace {

class NamedProxy : public constant::Proxy {
 public:
  explicit NamedProxy(std::string n) : n_(std::move(n)) {}
  std::string Addr() const override { return {}; }
  Status Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr) override { co_return Fail("x"); }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr) override {
    co_return Fail("x");
  }
  Result<std::string> MarshalJSON() const override { return "{\"name\":\"" + n_ + "\"}"; }
  std::string Name() const override { return n_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Http; }
  ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(const std::string&) const override { return 0xFFFF; }
  awaitable<Result<std::uint16_t>> URLTest(ContextPtr, std::string, StatusRanges) override { co_return Fail("x"); }

 private:
  std::string n_;
};

TEST(CompatibleProvider, JsonFormAndEmptyList) {
  HealthCheckOption o;
  o.Url = "http://t/";
  o.ExpectedStatus = utils::NewUnsignedRanges<std::uint16_t>("200/204").value();
  auto pd = NewCompatibleProvider("g", {std::make_shared<NamedProxy>("a<b")}, NewHealthCheck(o)).value();
  EXPECT_EQ(pd->MarshalJSON().value(),
            R"({"name":"g","type":"Proxy","vehicleType":"Compatible","proxies":[{"name":"a<b"}],)"
            R"("testUrl":"http://t/","expectedStatus":"200/204","updatedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(pd->Version(), 0u);
  auto none = NewCompatibleProvider("g", {}, NewHealthCheck({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "provider need one proxy at least");
}

TEST(HealthCheckSeam, DefaultsAndOneCloseWhetherExplicitOrOnDrop) {
  struct Counting : HealthCheck {
    explicit Counting(HealthCheckOption o, std::atomic<int>* closes) : opt(std::move(o)), closes(closes) {}
    void SetProxies(std::vector<ProxyPtr>) override {}
    std::string Url() const override { return opt.Url; }
    StatusRanges ExpectedStatus() const override { return opt.ExpectedStatus; }
    bool Auto() const override { return opt.Interval != 0; }
    void RegisterHealthCheckTask(std::string, StatusRanges, std::string, std::uint32_t) override {}
    void Touch() override {}
    awaitable<void> Check() override { co_return; }
    void Process() override {}
    void Close() override { ++*closes; }
    HealthCheckOption opt;
    std::atomic<int>* closes;
  };
  std::atomic<int> closes{0};
  HealthCheckOption seen;
  SetHealthCheckFactory([&](HealthCheckOption o) {
    seen = o;
    return std::make_shared<Counting>(o, &closes);
  });
  HealthCheckOption o;
  o.Interval = 60;
  o.ExpectedStatus = utils::NewUnsignedRanges<std::uint16_t>("200").value();
  auto hc = NewHealthCheck(o);
  EXPECT_EQ(seen.Timeout, 5000u);
  EXPECT_EQ(seen.Interval, 0u) << "no URL: no periodic checks";
  EXPECT_EQ(seen.ExpectedStatus.String(), "*");
  {
    auto pd = NewCompatibleProvider("g", {std::make_shared<NamedProxy>("a")}, hc).value();
    ASSERT_TRUE(pd->Close());
    ASSERT_TRUE(pd->Close());
  }
  EXPECT_EQ(closes.load(), 1);
  { auto dropped = NewCompatibleProvider("h", {std::make_shared<NamedProxy>("a")}, hc).value(); }
  EXPECT_EQ(closes.load(), 2);
  SetHealthCheckFactory(nullptr);
}

}  // namespace
}  // namespace bk::provider
