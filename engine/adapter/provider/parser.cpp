/*
 * Turns one provider entry from the configuration into a provider object. The map is decoded into
 * plain schema structs, from which a health check and a content parser are built first; the type
 * string then picks the source that feeds them. File and http entries get a vehicle and become a
 * set provider, while inline entries hand their payload straight to an inline provider. A step
 * that fails ends the build and its error goes to the caller.
 */
#include "engine/adapter/provider/parser.h"

#include "engine/adapter/provider/set_provider.h"
#include "engine/common/structure/structure.h"
#include "engine/common/utils/ranges.h"
#include "engine/component/resource/vehicle.h"
#include "engine/constant/path.h"

namespace bk::provider {

namespace {

struct healthCheckSchema {
  bool enable = false;
  std::string url;
  std::int64_t interval = 0;
  std::int64_t timeout = 0;
  bool lazy = true;
  std::string expected_status;
};
BK_STRUCTURE(healthCheckSchema, BK_FIELD(enable, R"(provider:"enable,omitempty")"),
             BK_FIELD(url, R"(provider:"url,omitempty")"), BK_FIELD(interval, R"(provider:"interval,omitempty")"),
             BK_FIELD(timeout, R"(provider:"timeout,omitempty")"), BK_FIELD(lazy, R"(provider:"lazy,omitempty")"),
             BK_FIELD(expected_status, R"(provider:"expected-status,omitempty")"));

struct proxyProviderSchema {
  std::string type;
  std::string path;
  std::string url;
  std::string proxy;
  std::int64_t interval = 0;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string dialer_proxy;
  std::int64_t size_limit = 0;
  std::vector<structure::Value> payload;
  std::string age_secret_key;
  healthCheckSchema health_check;
  // Absent from the binding list below, so the decoder does not fill it; ParseProxyProvider copies
  // the raw section in by hand.
  structure::Value override_;
  std::map<std::string, std::vector<std::string>> header;
};
BK_STRUCTURE(proxyProviderSchema, BK_FIELD(type, R"(provider:"type")"), BK_FIELD(path, R"(provider:"path,omitempty")"),
             BK_FIELD(url, R"(provider:"url,omitempty")"), BK_FIELD(proxy, R"(provider:"proxy,omitempty")"),
             BK_FIELD(interval, R"(provider:"interval,omitempty")"), BK_FIELD(filter, R"(provider:"filter,omitempty")"),
             BK_FIELD(exclude_filter, R"(provider:"exclude-filter,omitempty")"),
             BK_FIELD(exclude_type, R"(provider:"exclude-type,omitempty")"),
             BK_FIELD(dialer_proxy, R"(provider:"dialer-proxy,omitempty")"),
             BK_FIELD(size_limit, R"(provider:"size-limit,omitempty")"),
             BK_FIELD(payload, R"(provider:"payload,omitempty")"),
             BK_FIELD(age_secret_key, R"(provider:"age-secret-key,omitempty")"),
             BK_FIELD(health_check, R"(provider:"health-check,omitempty")"),
             BK_FIELD(header, R"(provider:"header,omitempty")"));

// Built on first use and shared by later calls. Its Tag has to equal the prefix in the BK_FIELD
// strings above, which tie a key such as expected-status to the field expected_status.
const structure::Decoder& ProviderDecoder() {
  static const structure::Decoder d(
      {.Tag = "provider", .Weak = true, .Normalizer = &structure::DefaultKeyNormalizer()});
  return d;
}

// Resolves first and checks the result, so a path that climbs with ".." is judged by where it ends
// up. The resolved form is also what is returned, so callers use the same path that was checked.
Result<std::string> SafePath(const std::string& p) {
  std::string resolved = constant::Path().Resolve(p);
  if (!constant::Path().IsSafePath(resolved)) return Fail(constant::Path().ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

// A single shared object, attached as the cause of the detailed error below: callers can test for
// it with Is() while the message still names the rejected type.
const Error& ErrUnsupportVehicleType() {
  static const Error e("unsupport vehicle type");
  return e;
}

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const structure::Value& mapping,
                                                                ParseProxyFn parseProxy) {
  proxyProviderSchema s;
  BK_CHECK(ProviderDecoder().Decode(mapping, &s));
  // Kept as an undecoded value because the override builder, not this schema, interprets the
  // section.
  if (const auto* ov = mapping.IsMap() ? mapping.Find("override") : nullptr) s.override_ = *ov;
  // Parsed whether or not the check is enabled, so a malformed status list rejects the entry even
  // when enable is false.
  BK_TRY(auto ranges, utils::NewUnsignedRanges<std::uint16_t>(s.health_check.expected_status));

  std::int64_t hcInterval = 0;
  // An enabled check without an interval gets 300, and a disabled one stays at 0 whatever was
  // configured. With interval 60, enable true gives 60 and enable false gives 0.
  if (s.health_check.enable) hcInterval = s.health_check.interval == 0 ? 300 : s.health_check.interval;
  HealthCheckOption hco;
  hco.Url = s.health_check.url;
  // Negative numbers are raised to 0 before the cast, since -1 cast directly would wrap to
  // 4294967295.
  hco.Timeout = static_cast<std::uint32_t>(std::max<std::int64_t>(0, s.health_check.timeout));
  hco.Interval = static_cast<std::uint32_t>(std::max<std::int64_t>(0, hcInterval));
  hco.Lazy = s.health_check.lazy;
  hco.ExpectedStatus = ranges;
  auto hc = NewHealthCheck(std::move(hco));

  ProxiesParserOption po;
  po.Name = name;
  po.Filter = s.filter;
  po.ExcludeFilter = s.exclude_filter;
  po.ExcludeType = s.exclude_type;
  po.DialerProxy = s.dialer_proxy;
  po.Override = s.override_;
  po.AgeSecretKey = s.age_secret_key;
  po.ParseProxy = std::move(parseProxy);
  BK_TRY(auto parser, NewProxiesParser(std::move(po)));

  Duration interval = std::chrono::seconds(std::max<std::int64_t>(0, s.interval));
  VehiclePtr vehicle;
  // The comparison is exact and case-sensitive: "http" is accepted, "HTTP" ends in the error
  // branch.
  if (s.type == "file") {
    BK_TRY(auto path, SafePath(s.path));
    vehicle = std::make_shared<component::resource::FileVehicle>(path);
  } else if (s.type == "http") {
    // The default path is derived from the URL, so two entries with the same URL and no path of
    // their own share it. A configured path replaces it, but has to pass SafePath.
    std::string path = constant::Path().GetPathByHash("proxies", s.url);
    if (!s.path.empty()) {
      BK_TRY(path, SafePath(s.path));
    }
    // The vehicle caps a download without a limit of its own.
    std::int64_t limit = s.size_limit;
    vehicle = std::make_shared<component::resource::HTTPVehicle>(s.url, path, s.proxy, s.header,
                                                                 std::chrono::seconds(20), limit);
  } else if (s.type == "inline") {
    // The content is already in the entry, so neither the vehicle nor the interval is used here.
    BK_TRY(auto pd, NewInlineProvider(name, s.payload, parser, std::move(hc)));
    return constant::provider::ProxyProviderPtr(std::move(pd));
  } else {
    return Fail(Error::WithCause(fmt::format("unsupport vehicle type: {}", s.type), ErrUnsupportVehicleType()));
  }
  BK_TRY(auto pd, NewProxySetProvider(name, interval, s.payload, std::move(parser), std::move(vehicle), std::move(hc)));
  return constant::provider::ProxyProviderPtr(std::move(pd));
}

}  // namespace bk::provider
