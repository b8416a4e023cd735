// Which geo databases the active configuration needs, and closing the
// country and ASN readers that nothing needs.
#pragma once

#include "engine/config/raw_config.h"
#include "engine/constant/rule.h"

#include <memory>
#include <vector>

namespace bk::core::config {

struct GeoUsage {
  bool country = false;
  bool site = false;
  bool asn = false;
};

// Rules first (logic rules by their payload text), then the kept raw
// record's DNS and sniffer settings.
GeoUsage checkActiveGeoUsage(const std::vector<constant::RulePtr>& rules, const ::bk::config::RawConfig* kept);
GeoUsage checkActiveGeoUsage();

// Closes the country and ASN readers when unused (the next lookup opens
// them again); the site database stays.
void tryUnloadGeoData();

}  // namespace bk::core::config
