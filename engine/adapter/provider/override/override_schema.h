// The `override` section of a proxy provider: forced outbound options, name
// rewrites and override expressions, applied to every proxy mapping of a
// fetched document before an outbound is built from it.
#pragma once

#include "engine/adapter/provider/override/override_expr.h"
#include "engine/common/structure/structure.h"
#include "engine/rules/common/regexp.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bk::provider {

// A name pattern, compiled when the section is decoded. Backtracking, with
// look-around and back-references; matches run under the engine's limits.
class OverrideNamePattern {
 public:
  static constexpr const char* kStructureTypeName = "*regexp.Regexp";
  Status UnmarshalText(std::string_view text);
  // Every match replaced by target ($1, ${name}, $$).
  Result<std::string> ReplaceAll(std::string_view name, std::string_view target) const;
  const rules::common::RegexpPtr& Regexp() const { return re_; }

 private:
  rules::common::RegexpPtr re_;
};

struct OverrideProxyNameSchema {
  OverrideNamePattern Pattern;
  std::string Target;
};
BK_STRUCTURE(OverrideProxyNameSchema, BK_FIELD(Pattern, R"(provider:"pattern")"),
             BK_FIELD(Target, R"(provider:"target")"));

struct OverrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> NameCertVerify;
  std::optional<std::string> Interface;
  std::optional<int> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::vector<OverrideProxyNameSchema> ProxyName;
  std::vector<::bk::provider::OverrideExpr> OverrideExpr;

  // Rewrites one proxy mapping in place. A failure leaves the changes made
  // so far; the caller then fails the whole document.
  Status Apply(OverrideValue& mapping) const;
};
BK_STRUCTURE(OverrideSchema, BK_FIELD(TFO, R"(provider:"tfo,omitempty")"),
             BK_FIELD(MPTcp, R"(provider:"mptcp,omitempty")"), BK_FIELD(UDP, R"(provider:"udp,omitempty")"),
             BK_FIELD(UDPOverTCP, R"(provider:"udp-over-tcp,omitempty")"),
             BK_FIELD(Up, R"(provider:"up,omitempty")"), BK_FIELD(Down, R"(provider:"down,omitempty")"),
             BK_FIELD(DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
             BK_FIELD(SkipCertVerify, R"(provider:"skip-cert-verify,omitempty")"),
             BK_FIELD(NameCertVerify, R"(provider:"name-cert-verify,omitempty")"),
             BK_FIELD(Interface, R"(provider:"interface-name,omitempty")"),
             BK_FIELD(RoutingMark, R"(provider:"routing-mark,omitempty")"),
             BK_FIELD(IPVersion, R"(provider:"ip-version,omitempty")"),
             BK_FIELD(AdditionalPrefix, R"(provider:"additional-prefix,omitempty")"),
             BK_FIELD(AdditionalSuffix, R"(provider:"additional-suffix,omitempty")"),
             BK_FIELD(ProxyName, R"(provider:"proxy-name,omitempty")"),
             BK_FIELD(OverrideExpr, R"(provider:"override-expr,omitempty")"));

// Decodes an `override` mapping with the provider tag.
Result<OverrideSchema> DecodeOverrideSchema(const OverrideValue& section);

// The applier of one provider's section, in the shape the proxies parser's
// override hook takes: decoded (and every expression compiled) once, then
// shared read-only by every document the provider fetches.
Result<std::function<Status(OverrideValue&)>> BuildOverrideApplier(const OverrideValue& section);

}  // namespace bk::provider
