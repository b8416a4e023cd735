/*
 * Turns one configuration mapping into a rule provider. The mapping is decoded into
 * RuleProviderSchema, behaviour and format are parsed, and the type then picks a file vehicle, an
 * HTTP vehicle or an inline provider. The inline branch returns at once; the other two go on to
 * the optional bundle and a RuleSetProvider. Nothing is loaded here: that waits for the provider's
 * Initial.
 */
#include "engine/rules/provider/parse.h"

#include "engine/common/structure/structure.h"
#include "engine/component/resource/vehicle.h"
#include "engine/constant/path.h"
#include "engine/rules/provider/rule_provider.h"

namespace bk::rules::provider {

BK_STRUCTURE(RuleProviderSchema, BK_FIELD(Type, R"(provider:"type")"), BK_FIELD(Behavior, R"(provider:"behavior")"),
             BK_FIELD(Path, R"(provider:"path,omitempty")"), BK_FIELD(URL, R"(provider:"url,omitempty")"),
             BK_FIELD(Proxy, R"(provider:"proxy,omitempty")"), BK_FIELD(Format, R"(provider:"format,omitempty")"),
             BK_FIELD(Interval, R"(provider:"interval,omitempty")"),
             BK_FIELD(SizeLimit, R"(provider:"size-limit,omitempty")"),
             BK_FIELD(Payload, R"(provider:"payload,omitempty")"), BK_FIELD(Header, R"(provider:"header,omitempty")"),
             BK_FIELD(PathInBundle, R"(provider:"path-in-bundle,omitempty")"));

Result<constant::provider::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                                              const structure::Value& mapping,
                                                              const common::ParseRuleFunc& parse,
                                                              const BundleMaker& make_bundle) {
  RuleProviderSchema schema;
  // Weak decoding accepts a quoted number for a numeric field, such as interval: '3600'.
  const structure::Decoder decoder({.Tag = "provider", .Weak = true, .Normalizer = &structure::DefaultKeyNormalizer()});
  BK_CHECK(decoder.Decode(mapping, &schema));
  // Behaviour and format are checked before the type, so a bad format is an error even for an
  // inline entry, which does not use it.
  BK_TRY(const auto behavior, constant::provider::ParseBehavior(schema.Behavior));
  BK_TRY(const auto format, constant::provider::ParseRuleFormat(schema.Format));
  const auto& paths = constant::Path();
  constant::provider::VehiclePtr vehicle;
  // The match is exact: "HTTP" falls through to the unsupported type error.
  if (schema.Type == "file") {
    const std::string path = paths.Resolve(schema.Path);
    // The check runs on the resolved path, so a relative one that climbs out with ".." is judged
    // by where it ends up.
    if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    vehicle = std::make_shared<component::resource::FileVehicle>(path);
  } else if (schema.Type == "http") {
    std::string path;
    if (!schema.Path.empty()) {
      path = paths.Resolve(schema.Path);
      if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    } else {
      // Depends on the URL alone, so entries that give the same URL and no path share a file.
      path = paths.GetPathByHash("rules", schema.URL);
    }
    vehicle = std::make_shared<component::resource::HTTPVehicle>(schema.URL, path, schema.Proxy, schema.Header,
                                                                  std::chrono::seconds(20), schema.SizeLimit);
  } else if (schema.Type == "inline") {
    return constant::provider::RuleProviderPtr(
        std::make_shared<InlineProvider>(name, behavior, schema.Payload, parse));
  } else {
    return Failf("unsupported vehicle type: {}", schema.Type);
  }
  // With no maker the bundle stays null, and RuleSetProvider then sets up no bundle opener.
  BundleFile bundle = make_bundle ? make_bundle(schema.PathInBundle) : nullptr;
  return constant::provider::RuleProviderPtr(std::make_shared<RuleSetProvider>(
      name, behavior, format, std::chrono::seconds(schema.Interval), std::move(vehicle), std::move(bundle), parse,
      schema.Payload));
}

}  // namespace bk::rules::provider
