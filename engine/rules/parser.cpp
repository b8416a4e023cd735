/*
 * Turns the already split parts of a rule line into a rule object. ParseRule looks the kind up in
 * a table of small builders, and each builder calls the constructor function for its kind and
 * converts the outcome to the common rule pointer. The logic builders pass ParseRule itself on as
 * the callback, so nested rules go through the same table and the same checks. For example, kind
 * DST-PORT with payload 443 and target P becomes a Port rule of type DstPort.
 */
#include "engine/rules/parser.h"

#include "engine/rules/common/base.h"
#include "engine/rules/common/domain.h"
#include "engine/rules/common/geo.h"
#include "engine/rules/common/inbound.h"
#include "engine/rules/common/ipcidr.h"
#include "engine/rules/common/port.h"
#include "engine/rules/common/process.h"
#include "engine/rules/logic/logic.h"
#include "engine/rules/provider/rule_set.h"

#include <unordered_map>

namespace bk::rules {
namespace {

using constant::RulePtr;
using constant::RuleType;

// Bundles ParseRule's arguments so that all builders share one signature. It holds references only
// and must not outlive the call. Only the SUB-RULE builder reads sub_rules.
struct Args {
  const std::string& payload;
  const std::string& target;
  const std::vector<std::string>& params;
  const SubRulesPtr& sub_rules;
};

// Converts a result with a concrete rule type to one with the base pointer, passing an error on
// unchanged.
template <class T>
Result<RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}

// The counterpart for functions that return a plain pointer and so have no error to report. With
// both overloads, the table entries can be written alike.
template <class T>
Result<RulePtr> Up(std::shared_ptr<T> r) {
  return RulePtr(std::move(r));
}

using Builder = Result<RulePtr> (*)(const Args&);

// Built on the first call, which C++ makes thread-safe for a local static, and only read after
// that. The builders capture nothing, so they convert to plain function pointers.
const std::unordered_map<std::string, Builder>& Table() {
  using namespace common;
  static const std::unordered_map<std::string, Builder> table = {
      {"DOMAIN", [](const Args& a) { return Up(NewDomain(a.payload, a.target)); }},
      {"DOMAIN-SUFFIX", [](const Args& a) { return Up(NewDomainSuffix(a.payload, a.target)); }},
      {"DOMAIN-KEYWORD", [](const Args& a) { return Up(NewDomainKeyword(a.payload, a.target)); }},
      {"DOMAIN-WILDCARD", [](const Args& a) { return Up(NewDomainWildcard(a.payload, a.target)); }},
      {"DOMAIN-REGEX", [](const Args& a) { return Up(NewDomainRegex(a.payload, a.target)); }},
      {"GEOSITE", [](const Args& a) { return Up(NewGEOSITE(a.payload, a.target)); }},
      {"GEOIP",
       [](const Args& a) {
         // Only kinds that call ParseParams look at the trailing parameters; the other builders
         // ignore whatever was written there.
         const auto p = ParseParams(a.params);
         return Up(NewGEOIP(a.payload, a.target, p.src, p.no_resolve));
       }},
      {"SRC-GEOIP", [](const Args& a) { return Up(NewGEOIP(a.payload, a.target, true, true)); }},
      {"IP-ASN",
       [](const Args& a) {
         const auto p = ParseParams(a.params);
         return Up(NewIPASN(a.payload, a.target, p.src, p.no_resolve));
       }},
      {"SRC-IP-ASN", [](const Args& a) { return Up(NewIPASN(a.payload, a.target, true, true)); }},
      {"IP-CIDR",
       [](const Args& a) {
         const auto p = ParseParams(a.params);
         return Up(NewIPCIDR(a.payload, a.target, {WithIPCIDRSourceIP(p.src), WithIPCIDRNoResolve(p.no_resolve)}));
       }},
      {"IP-CIDR6",
       [](const Args& a) {
         // Same construction as IP-CIDR: the address family comes from the payload text, and the
         // kind adds no check here.
         const auto p = ParseParams(a.params);
         return Up(NewIPCIDR(a.payload, a.target, {WithIPCIDRSourceIP(p.src), WithIPCIDRNoResolve(p.no_resolve)}));
       }},
      {"SRC-IP-CIDR",
       [](const Args& a) {
         // The SRC- address kinds fix both flags to true, whatever parameters the line carries.
         return Up(NewIPCIDR(a.payload, a.target, {WithIPCIDRSourceIP(true), WithIPCIDRNoResolve(true)}));
       }},
      {"IP-SUFFIX",
       [](const Args& a) {
         const auto p = ParseParams(a.params);
         return Up(NewIPSuffix(a.payload, a.target, p.src, p.no_resolve));
       }},
      {"SRC-IP-SUFFIX", [](const Args& a) { return Up(NewIPSuffix(a.payload, a.target, true, true)); }},
      {"SRC-PORT", [](const Args& a) { return Up(NewPort(a.payload, a.target, RuleType::SrcPort)); }},
      {"DST-PORT", [](const Args& a) { return Up(NewPort(a.payload, a.target, RuleType::DstPort)); }},
      {"IN-PORT", [](const Args& a) { return Up(NewPort(a.payload, a.target, RuleType::InPort)); }},
      {"IN-USER", [](const Args& a) { return Up(NewInUser(a.payload, a.target)); }},
      {"IN-NAME", [](const Args& a) { return Up(NewInName(a.payload, a.target)); }},
      {"IN-TYPE", [](const Args& a) { return Up(NewInType(a.payload, a.target)); }},
      {"DSCP", [](const Args& a) { return Up(NewDSCP(a.payload, a.target)); }},
      {"PROCESS-NAME", [](const Args& a) { return Up(NewProcess(a.payload, a.target, RuleType::ProcessName)); }},
      {"PROCESS-PATH", [](const Args& a) { return Up(NewProcess(a.payload, a.target, RuleType::ProcessPath)); }},
      {"PROCESS-NAME-REGEX",
       [](const Args& a) { return Up(NewProcess(a.payload, a.target, RuleType::ProcessNameRegex)); }},
      {"PROCESS-PATH-REGEX",
       [](const Args& a) { return Up(NewProcess(a.payload, a.target, RuleType::ProcessPathRegex)); }},
      {"PROCESS-NAME-WILDCARD",
       [](const Args& a) { return Up(NewProcess(a.payload, a.target, RuleType::ProcessNameWildcard)); }},
      {"PROCESS-PATH-WILDCARD",
       [](const Args& a) { return Up(NewProcess(a.payload, a.target, RuleType::ProcessPathWildcard)); }},
      {"NETWORK", [](const Args& a) { return Up(NewNetworkType(a.payload, a.target)); }},
      {"UID", [](const Args& a) { return Up(NewUid(a.payload, a.target)); }},
      {"RULE-SET",
       [](const Args& a) {
         // The payload and the two flags go to the rule set's own constructor function; no rule is
         // looked up or expanded here.
         const auto p = ParseParams(a.params);
         return Up(provider::NewRuleSet(a.payload, a.target, p.src, p.no_resolve));
       }},
      {"AND", [](const Args& a) { return Up(logic::NewAND(a.payload, a.target, ParseRule)); }},
      {"OR", [](const Args& a) { return Up(logic::NewOR(a.payload, a.target, ParseRule)); }},
      {"NOT", [](const Args& a) { return Up(logic::NewNOT(a.payload, a.target, ParseRule)); }},
      {"SUB-RULE",
       [](const Args& a) { return Up(logic::NewSubRule(a.payload, a.target, a.sub_rules, ParseRule)); }},
      {"REMATCH-NAME", [](const Args& a) { return Up(NewRematchName(a.payload, a.target)); }},
      {"MATCH", [](const Args& a) { return Up(NewMatch(a.target)); }},
  };
  return table;
}

}  // namespace

Result<RulePtr> ParseRule(const std::string& tp, const std::string& payload, const std::string& target,
                          const std::vector<std::string>& params, const SubRulesPtr& sub_rules) {
  // MATCH has just a target. This also stops logic and regex kinds written with a single field, as
  // in "AND,x": when a target is expected, ParseRulePayload takes that field as the target and
  // leaves the payload empty.
  if (tp != "MATCH" && payload.empty()) return Failf("missing subsequent parameters: {}", tp);
  const auto& table = Table();
  // The lookup is exact and the keys are upper case, so the kind must arrive upper-cased, as
  // ParseRulePayload delivers it.
  const auto it = table.find(tp);
  if (it == table.end()) return Failf("unsupported rule type: {}", tp);
  // The temporary Args lives until the builder returns. A logic builder may re-enter ParseRule
  // during this call, which is fine because the table is complete by then and no longer changes.
  return it->second(Args{payload, target, params, sub_rules});
}

}  // namespace bk::rules
