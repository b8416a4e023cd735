/*
 * Covers the compatible provider and the options and close calls that a health check sees. One
 * test compares the full JSON text and the error for an empty list. The other installs a counting
 * health check through the factory hook, then inspects the options it received and how often
 * providers closed it.
 */
#include "engine/adapter/provider/provider.h"

#include "engine/adapter/provider/test_fakes_test.h"

#include <gtest/gtest.h>

#include <atomic>

namespace bk::provider {
namespace {

// Only the name matters to these tests.
std::shared_ptr<testing::MapProxy> NamedProxy(std::string n) {
  return std::make_shared<testing::MapProxy>(std::move(n), "Http", "");
}

TEST(CompatibleProvider, JsonFormAndEmptyList) {
  HealthCheckOption o;
  o.Url = "http://t/";
  o.ExpectedStatus = utils::NewUnsignedRanges<std::uint16_t>("200/204").value();
  auto pd = NewCompatibleProvider("g", {NamedProxy("a<b")}, NewHealthCheck(o)).value();
  // A provider that has never had its list replaced reports version 0, and without an update time
  // it prints the year 1 value.
  EXPECT_EQ(pd->MarshalJSON().value(),
            R"({"name":"g","type":"Proxy","vehicleType":"Compatible","proxies":[{"name":"a<b"}],)"
            R"("testUrl":"http://t/","expectedStatus":"200/204","updatedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(pd->Version(), 0u);
  auto none = NewCompatibleProvider("g", {}, NewHealthCheck({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "provider need one proxy at least");
}

// The counter rises once per provider, not once per health check, because the closed flag belongs
// to the provider. Two providers share hc here, so the expected total is 2.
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
  // The lambda stores its argument in seen, which shows the options as NewHealthCheck passes them
  // on rather than as the test set them.
  SetHealthCheckFactory([&](HealthCheckOption o) {
    seen = o;
    return std::make_shared<Counting>(o, &closes);
  });
  HealthCheckOption o;
  o.Interval = 60;
  o.ExpectedStatus = utils::NewUnsignedRanges<std::uint16_t>("200").value();
  auto hc = NewHealthCheck(o);
  // No timeout was given, so 5000 is filled in. The missing URL also resets the interval from 60
  // to 0 and the expected status from "200" to "*".
  EXPECT_EQ(seen.Timeout, 5000u);
  EXPECT_EQ(seen.Interval, 0u) << "no URL: no periodic checks";
  EXPECT_EQ(seen.ExpectedStatus.String(), "*");
  {
    auto pd = NewCompatibleProvider("g", {NamedProxy("a")}, hc).value();
    ASSERT_TRUE(pd->Close());
    ASSERT_TRUE(pd->Close());
  }
  // Two explicit calls and the destructor at the end of the block add up to one close.
  EXPECT_EQ(closes.load(), 1);
  { auto dropped = NewCompatibleProvider("h", {NamedProxy("a")}, hc).value(); }
  EXPECT_EQ(closes.load(), 2);
  // The factory holds references to locals of this test, so it has to be removed before they go
  // out of scope.
  SetHealthCheckFactory(nullptr);
}

}  // namespace
}  // namespace bk::provider
