// Rules that need outside data: country of an address (GEOIP), site lists
// (GEOSITE), autonomous system (IP-ASN).
#pragma once

#include "engine/component/geodata/router/condition.h"
#include "engine/rules/common/base.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bk::rules::common {

// Private, unspecified, loopback, multicast or link-local unicast.
bool IsLocalIP(const net::IpAddr& ip);

// Serves both as a rule on connection metadata and as a matcher for a bare address. The
// constructor stores the country unchanged, but the code compares it with "lan" and with
// lower-case codes, so it must arrive lowered, as NewGEOIP does.
class GEOIP : public Base, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool no_resolve, bool is_src)
      : country_(std::move(country)), adapter_(std::move(adapter)), no_resolve_ip_(no_resolve), is_source_ip_(is_src) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return is_source_ip_ ? RuleType::SrcGeoIP : RuleType::GeoIP; }

  // Ignores the source and no-resolve flags, which matter just to Match.
  bool MatchIp(const net::IpAddr& ip) const override;
  // Fails outside geodata mode, so callers check the mode first or treat the error as "no list".
  Result<component::geodata::router::IPMatcherPtr> GetIPMatcher() const;
  std::int64_t GetRecodeSize() const;

 private:
  std::string country_;
  std::string adapter_;
  bool no_resolve_ip_;
  // Selects the source or destination address, the cache that goes with it, and the rule type
  // reported.
  bool is_source_ip_;
};

// Country is lowered; "lan" needs no data.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool is_src, bool no_resolve);

// The DNS fallback filter's view: true when the address is outside the
// configured country.
class DnsFallbackFilter : public constant::IpMatcher {
 public:
  // The pointer is dereferenced in MatchIp and must not be null. Shared ownership keeps the rule
  // alive as long as the filter.
  explicit DnsFallbackFilter(std::shared_ptr<GEOIP> geoip) : geoip_(std::move(geoip)) {}
  bool MatchIp(const net::IpAddr& ip) const override;
  const std::shared_ptr<GEOIP>& GeoIP() const { return geoip_; }

 private:
  std::shared_ptr<GEOIP> geoip_;
};

// Holds just the list name and asks the geodata loader for the matcher on each use. A failed load
// during matching reads as no match instead of an error.
class GEOSITE : public Base, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter) : country_(std::move(country)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return RuleType::GeoSite; }

  bool MatchDomain(const std::string& host) const override;
  Result<component::geodata::router::DomainMatcherPtr> GetDomainMatcher() const;
  std::int64_t GetRecodeSize() const;

 private:
  std::string country_;
  std::string adapter_;
};

// The name is passed on without lowering, unlike in NewGEOIP. Fails when the data cannot be
// initialised or the list cannot be loaded.
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter);

// Match has a side effect beyond its answer: it writes "number organisation" to the source or
// destination ASN field of the metadata.
class ASN : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool no_resolve, bool is_src)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), no_resolve_ip_(no_resolve), is_source_ip_(is_src) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override { return is_source_ip_ ? RuleType::SrcIPASN : RuleType::IPASN; }

 private:
  // Compared as text with the number found, so it has to be bare digits: "64500" can match,
  // "AS64500" cannot.
  std::string asn_;
  std::string adapter_;
  bool no_resolve_ip_;
  bool is_source_ip_;
};

// Fails when the ASN data cannot be initialised; the asn text itself is not validated.
Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string adapter, bool is_src, bool no_resolve);

}  // namespace bk::rules::common
