// Matchers built from one decoded geo list: a domain matcher for a GeoSite
// list, an IP matcher for a GeoIP list, and their negations.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/component/geodata/router/config_pb.h"

#include <memory>
#include <string_view>
#include <vector>

namespace bk::component::geodata::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const net::IpAddr& ip) const = 0;
  virtual int Count() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// Domain and full entries in a succinct domain set (case-insensitive, with
// its wildcard rules); keyword and regular-expression entries as given.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
// All entries in a perfect-hash matcher group; names are lower-cased first.
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains);
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);

DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr inner);
IPMatcherPtr NewNotIPMatcher(IPMatcherPtr inner);

}  // namespace bk::component::geodata::router
