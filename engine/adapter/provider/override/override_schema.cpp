/*
 * Turns a provider's override section into a function that edits one proxy mapping at a time.
 * BuildOverrideApplier decodes the section once and captures the result, and each call then runs
 * Apply on the mapping it is given. Apply works in a fixed order: forced options, name patterns,
 * prefix and suffix, then expressions, so a later step sees what the earlier ones wrote.
 */
#include "engine/adapter/provider/override/override_schema.h"

#include "engine/common/text/quote.h"

namespace bk::provider {

Status OverrideNamePattern::UnmarshalText(std::string_view text) {
  // A text that fails to compile returns here, before re_ is assigned, so a pattern set earlier
  // stays in place.
  BK_TRY(auto re, rules::common::Regexp::Compile(text, false));
  re_ = std::move(re);
  return Ok();
}

Result<std::string> OverrideNamePattern::ReplaceAll(std::string_view name, std::string_view target) const {
  // Without a compiled pattern the name passes through unchanged.
  if (!re_) return std::string(name);
  return re_->ReplaceAll(name, target);
}

Status OverrideSchema::Apply(OverrideValue& mapping) const {
  // Anything but a mapping is replaced by an empty one. This must come before m is bound, because
  // m refers to the map inside mapping.
  if (!mapping.IsMap()) mapping = OverrideValue(OverrideValue::Map{});
  auto& m = mapping.AsMap();
  // An unset option leaves the proxy's own key alone, while an explicit false is written over it.
  auto put_bool = [&](const char* key, const std::optional<bool>& v) {
    if (v) OverrideMapSet(m, key, OverrideValue(*v));
  };
  auto put_text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) OverrideMapSet(m, key, OverrideValue(*v));
  };
  put_bool("tfo", TFO);
  put_bool("mptcp", MPTcp);
  put_bool("udp", UDP);
  put_bool("udp-over-tcp", UDPOverTCP);
  put_text("up", Up);
  put_text("down", Down);
  put_text("dialer-proxy", DialerProxy);
  put_bool("skip-cert-verify", SkipCertVerify);
  put_text("name-cert-verify", NameCertVerify);
  put_text("interface-name", Interface);
  if (RoutingMark) OverrideMapSet(m, "routing-mark", OverrideValue(static_cast<int64_t>(*RoutingMark)));
  put_text("ip-version", IPVersion);

  auto name = [&]() -> std::string {
    const OverrideValue* n = OverrideMapGet(m, "name");
    return n != nullptr && n->IsString() ? n->AsString() : std::string();
  };
  // Rules chain: each reads the name the previous one stored, so a to b followed by b to c turns
  // "a" into "c". A missing or non-text name counts as empty.
  for (const auto& entry : ProxyName) {
    auto replaced = entry.Pattern.ReplaceAll(name(), entry.Target);
    if (!replaced) return Fail(Error::Wrap("proxy name replace error", replaced.error()));
    OverrideMapSet(m, "name", OverrideValue(std::move(*replaced)));
  }
  if (AdditionalPrefix) OverrideMapSet(m, "name", OverrideValue(*AdditionalPrefix + name()));
  if (AdditionalSuffix) OverrideMapSet(m, "name", OverrideValue(name() + *AdditionalSuffix));

  for (std::size_t i = 0; i < OverrideExpr.size(); ++i) {
    // Expressions get the whole mapping, and the first failure stops the run. The index in the
    // message counts from 0.
    if (Status st = OverrideExpr[i].Run(mapping); !st) {
      return Fail(Error::Wrapf(st.error(), "override-expr[{}] {}", i, text::Quote(OverrideExpr[i].String())));
    }
  }
  return Ok();
}

Result<OverrideSchema> DecodeOverrideSchema(const OverrideValue& section) {
  structure::Decoder d(structure::DecoderOptions{"provider", true, &structure::DefaultKeyNormalizer()});
  OverrideSchema s;
  BK_CHECK(d.Decode(section, &s));
  return s;
}

Result<std::function<Status(OverrideValue&)>> BuildOverrideApplier(const OverrideValue& section) {
  BK_TRY(OverrideSchema schema, DecodeOverrideSchema(section));
  // Copies of the returned function share this one const schema instead of duplicating it.
  auto shared = std::make_shared<const OverrideSchema>(std::move(schema));
  return std::function<Status(OverrideValue&)>([shared](OverrideValue& m) { return shared->Apply(m); });
}

}  // namespace bk::provider
