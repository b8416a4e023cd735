// The contract of rules. Every rule kind implements Rule; the rules
// subsystem's wrapper adds statistics and switching (RuleWrapper). Rules
// are called from many connection tasks at once.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/net/addr.h"
#include "engine/constant/metadata.h"
#include "engine/constant/rule_type.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bk::constant {

// Lazily evaluated helpers for one match run, called only on that run's
// task. Each may be empty; check before calling.
struct RuleMatchHelper {
  // Resolves the destination host and stores the IP in the metadata, at
  // most once per run.
  std::function<void()> ResolveIP;
  // Fills Uid, Process and ProcessPath, at most once per run.
  std::function<void()> FindProcess;
  // True when that outbound is, or its groups select, a PassRule outbound.
  std::function<bool(const std::string&)> CheckPassRule;
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The target outbound (for sub-rules, the sub-rule list name).
  virtual std::string Adapter() const = 0;
  // Whether the rule matches, and the outbound to use when it does. May
  // fill the metadata's on-demand fields (GeoIP, ASN, resolved IP).
  virtual std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The argument as written.
  virtual std::string Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// Asked for by the controller when listing rules; no rule kind offers it.
class RuleGroup : public Rule {
 public:
  virtual std::int64_t GetRecodeSize() const = 0;
};

class RuleWrapper : public Rule {
 public:
  virtual SysTime HitAt() const = 0;
  virtual std::uint64_t HitCount() const = 0;
  // A disabled rule never matches.
  virtual bool IsDisabled() const = 0;
  virtual SysTime MissAt() const = 0;
  virtual std::uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(const std::string& host) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const net::IpAddr& ip) const = 0;
};

}  // namespace bk::constant
