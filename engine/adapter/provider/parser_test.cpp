/*
 * Checks how provider entries written as YAML become providers: which type strings are accepted,
 * which paths are refused, when the health check runs by itself and how an inline payload is read.
 * Parse sends the YAML through ParseProxyProvider with a fake proxy parser, and Hc reaches the
 * health check inside the result.
 */
#include "engine/adapter/provider/parser.h"
#include "engine/adapter/provider/set_provider.h"
#include "engine/adapter/provider/test_fakes_test.h"
#include "engine/constant/path.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace bk::provider {
namespace {

using namespace testing;

Result<constant::provider::ProxyProviderPtr> Parse(const std::string& yaml) {
  return ParseProxyProvider("sub", structure::FromYaml(YAML::Load(yaml)).value(), MapParser());
}

// The reference is valid only while the provider lives. Passing a temporary works below because it
// lasts until the end of the full expression, which includes the Auto() call.
HealthCheck& Hc(const constant::provider::ProxyProviderPtr& p) {
  return *dynamic_cast<BaseProvider&>(*p).GetHealthCheck();
}

TEST(ProxyProviderParser, KindsPathsAndHealthCheck) {
  auto up = Parse("{type: HTTP, url: 'http://x/'}");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "unsupport vehicle type: HTTP");
  EXPECT_TRUE(up.error().Is(ErrUnsupportVehicleType()));

  auto http = Parse("{type: http, url: 'http://x/sub'}").value();
  auto* set = dynamic_cast<ProxySetProvider*>(http.get());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->GetFetcher()->Vehicle()->Path(), constant::Path().GetPathByHash("proxies", "http://x/sub"));
  EXPECT_EQ(http->VehicleType(), constant::provider::VehicleType::HTTP);

  auto climbing = Parse("{type: http, url: 'http://x/', path: '../../../etc/passwd'}");
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().Message().rfind("path is not subpath of home directory or SAFE_PATHS", 0), 0u);
  EXPECT_FALSE(Parse("{type: file, path: /etc/passwd}"));

  // The interval of 60 has no effect while enable is false.
  EXPECT_FALSE(Hc(Parse("{type: file, path: a.yaml, health-check: {enable: false, url: 'http://t/', interval: 60}}")
                      .value())
                   .Auto());
  EXPECT_TRUE(Hc(Parse("{type: file, path: a.yaml, health-check: {enable: true, url: 'http://t/'}}").value()).Auto());
  // Enabled but without a URL there is nothing to test, so the periodic check stays off and the
  // configured 204 is replaced by "*".
  auto noUrl = Parse("{type: file, path: a.yaml, health-check: {enable: true, expected-status: '204'}}").value();
  EXPECT_FALSE(Hc(noUrl).Auto());
  EXPECT_EQ(Hc(noUrl).ExpectedStatus().String(), "*");

  // Builds "1/2/.../29". A list of 29 statuses is refused by the range parser, and that fails the
  // whole entry.
  std::string many = "1";
  for (int i = 2; i <= 29; ++i) many += fmt::format("/{}", i);
  EXPECT_FALSE(Parse("{type: file, path: a.yaml, health-check: {expected-status: '" + many + "'}}"));

  auto in = Parse("{type: inline, payload: [{name: p1, type: ss}], dialer-proxy: via}").value();
  EXPECT_EQ(in->VehicleType(), constant::provider::VehicleType::Inline);
  ASSERT_EQ(in->Proxies().size(), 1u);
  EXPECT_EQ(in->Proxies()[0]->ProxyInfo().DialerProxy, "via");
}

}  // namespace
}  // namespace bk::provider
