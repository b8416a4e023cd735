/*
 * Decides by name whether the real addresses are needed: the first matching rule settles it, and
 * without rules the matcher list is read according to Mode.
 */
#include "engine/component/fakeip/skipper.h"

#include "engine/constant/metadata.h"

namespace bk::fakeip {

bool Skipper::ShouldSkipped(const std::string& host) const {
  // Mode is not consulted here, so a non-empty rule list overrides Host.
  if (!Rules.empty()) {
    constant::Metadata m;
    m.Host = host;
    // No lazy address or process lookups: only the name decides here.
    constant::RuleMatchHelper helper{[] {}, [] {}, [](const std::string&) { return false; }};
    for (const auto& rule : Rules) {
      auto [matched, adapter] = rule->Match(m, helper);
      if (matched) return adapter == "real-ip";
    }
    return false;
  }
  bool any = false;
  for (const auto& h : Host) {
    if (h->MatchDomain(host)) {
      any = true;
      break;
    }
  }
  return Mode == FilterMode::kWhiteList ? !any : any;
}

}  // namespace bk::fakeip
