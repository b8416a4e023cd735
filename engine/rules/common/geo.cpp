/*
 * Decides rules from an address's country or AS number, or from a host's membership in a site
 * list. Country checks have two sources: per-country lists when geodata mode is on, otherwise the
 * country database, and "lan" bypasses both. Match methods work on connection metadata, where
 * country codes and AS details are also recorded, while the MatchIp methods take a bare address
 * and look it up afresh. The factories initialise the data source before they hand out a rule, so
 * a rule should be built through them.
 */
#include "engine/rules/common/geo.h"

#include "engine/component/geodata/geodata.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/trie/unicode.h"
#include "engine/log/log.h"

#include <algorithm>

namespace bk::rules::common {
namespace geodata = component::geodata;

bool IsLocalIP(const net::IpAddr& ip) {
  return ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast();
}

namespace {

// A null list means nothing has been recorded for the address yet, and counts as not holding the
// code.
bool Holds(const constant::GeoIPCodes& codes, const std::string& code) {
  return codes != nullptr && std::find(codes->begin(), codes->end(), code) != codes->end();
}

}  // namespace

std::pair<bool, std::string> GEOIP::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  // Comes before the validity test, so that a destination address resolved here can still be
  // matched.
  MaybeResolve(is_source_ip_, no_resolve_ip_, helper);
  const net::IpAddr& ip = is_source_ip_ ? metadata.SrcIP : metadata.DstIP;
  constant::GeoIPCodes& cache = is_source_ip_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  if (!ip.IsValid()) return {false, ""};
  // Answered from the address class alone; the cached codes are neither read nor written.
  if (country_ == "lan") return Answer(IsLocalIP(ip), adapter_);
  if (geodata::GeodataMode()) {
    // In this mode the cache holds just the codes that have matched so far. A missing code
    // therefore proves nothing, and the list must still be consulted.
    if (Holds(cache, country_)) return {true, adapter_};
    auto m = GetIPMatcher();
    if (!m) return {false, ""};
    if (!(*m)->Match(ip)) return {false, ""};
    // The shared list is replaced by an extended copy instead of being changed in place, so
    // another holder of the old pointer sees no change. If "cn" was cached and "xx" now matches,
    // the new list is {"cn", "xx"}.
    auto next = std::make_shared<std::vector<std::string>>();
    if (cache != nullptr) *next = *cache;
    next->push_back(country_);
    cache = std::move(next);
    return {true, adapter_};
  }
  // One lookup yields the full set of codes, so later country rules on this connection reuse it.
  // An empty result is stored as well and stops a repeat lookup.
  if (cache == nullptr) {
    cache = std::make_shared<const std::vector<std::string>>(component::mmdb::IPInstance()->LookupCode(ip));
  }
  return Answer(Holds(cache, country_), adapter_);
}

// Without metadata there is nothing to resolve and no cache. A matcher that fails to load reads as
// no match.
bool GEOIP::MatchIp(const net::IpAddr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLocalIP(ip);
  if (geodata::GeodataMode()) {
    auto m = GetIPMatcher();
    return m && (*m)->Match(ip);
  }
  const auto codes = component::mmdb::IPInstance()->LookupCode(ip);
  return std::find(codes.begin(), codes.end(), country_) != codes.end();
}

Result<geodata::router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Fail("not geodata mode");
  auto m = geodata::LoadGeoIPMatcher(country_);
  if (!m) return Fail(Error::WithCause("[GeoIP] " + m.error().Message(), m.error()));
  return *m;
}

// Zero stands for "lan", for database mode and for a failed load, as well as for an empty list.
std::int64_t GEOIP::GetRecodeSize() const {
  if (country_ == "lan") return 0;
  auto m = GetIPMatcher();
  return m ? (*m)->Count() : 0;
}

// Not the plain inverse of GEOIP::MatchIp: invalid and local addresses give false in both. A
// failed matcher load also gives false, but an address with no country in the database gives true.
bool DnsFallbackFilter::MatchIp(const net::IpAddr& ip) const {
  if (!ip.IsValid() || IsLocalIP(ip)) return false;
  const std::string code = geoip_->Payload();
  // Local addresses have already returned, so whatever is left lies outside "lan".
  if (code == "lan") return true;
  if (geodata::GeodataMode()) {
    auto m = geoip_->GetIPMatcher();
    return m && !(*m)->Match(ip);
  }
  const auto codes = component::mmdb::IPInstance()->LookupCode(ip);
  return std::find(codes.begin(), codes.end(), code) == codes.end();
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool is_src, bool no_resolve) {
  std::string code = component::trie::ToLowerUnicode(country);
  // The constructor takes no_resolve before is_src, the reverse of this function's parameters;
  // both are bool, so a swap would compile silently.
  auto r = std::make_shared<GEOIP>(code, adapter, no_resolve, is_src);
  if (code == "lan") return r;
  if (auto st = geodata::InitGeoIP(); !st) {
    log::Errorln("can't initial GeoIP: {}", st.error().Message());
    return Fail(st.error());
  }
  if (geodata::GeodataMode()) {
    // Loading the list now makes an unknown code fail at creation instead of never matching. In
    // database mode the code is not checked.
    BK_TRY(auto m, r->GetIPMatcher());
    log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", code, adapter, m->Count());
  }
  return r;
}

std::pair<bool, std::string> GEOSITE::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(MatchDomain(metadata.RuleHost()), adapter_);
}

bool GEOSITE::MatchDomain(const std::string& host) const {
  // Returns before the matcher is requested, so a connection without a host costs no load.
  if (host.empty()) return false;
  auto m = GetDomainMatcher();
  return m && (*m)->ApplyDomain(host);
}

Result<geodata::router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  return geodata::LoadGeoSiteMatcher(country_);
}

std::int64_t GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m ? (*m)->Count() : 0;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter) {
  if (auto st = geodata::InitGeoSite(); !st) {
    log::Errorln("can't initial GeoSite: {}", st.error().Message());
    return Fail(st.error());
  }
  auto r = std::make_shared<GEOSITE>(std::string(country), adapter);
  // A trial load: a name that cannot be loaded fails here, and the count goes to the log.
  auto m = r->GetDomainMatcher();
  if (!m) return Fail(Error::WithCause("load GeoSite data error, " + m.error().Message(), m.error()));
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", country, adapter, (*m)->Count());
  return r;
}

std::pair<bool, std::string> ASN::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  MaybeResolve(is_source_ip_, no_resolve_ip_, helper);
  const net::IpAddr& ip = is_source_ip_ ? metadata.SrcIP : metadata.DstIP;
  if (!ip.IsValid()) return {false, ""};
  // The number and organisation are recorded in the metadata even when the rule does not match.
  const auto res = component::mmdb::ASNInstance()->LookupASN(ip);
  (is_source_ip_ ? metadata.SrcIPASN : metadata.DstIPASN) = res.number + " " + res.organization;
  return Answer(res.number == asn_, adapter_);
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string adapter, bool is_src, bool no_resolve) {
  if (auto st = geodata::InitASN(); !st) {
    log::Errorln("can't initial ASN: {}", st.error().Message());
    return Fail(st.error());
  }
  return std::make_shared<ASN>(std::string(asn), std::move(adapter), no_resolve, is_src);
}

}  // namespace bk::rules::common
