// Decodes arbitrary bytes as GeoIP and GeoSite lists and builds matchers
// from what decodes.
#include "engine/component/geodata/router/condition.h"
#include "engine/component/geodata/router/config_pb.h"

namespace router = bk::component::geodata::router;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  // Both decoders get the same bytes, and a failure in one doesn't keep the other from running.
  if (auto ips = router::DecodeGeoIPList(in)) {
    for (const auto& e : ips->entry) {
      if (auto m = router::NewGeoIPMatcher(e.cidr)) (void)(*m)->Match(*bk::net::IpAddr::Parse("1.2.3.4"));
    }
  }
  if (auto sites = router::DecodeGeoSiteList(in)) {
    for (const auto& e : sites->entry) {
      // Skips large entries to keep each run short, since two matchers are built from every list
      // that gets past this point.
      if (e.domain.size() > 200) continue;
      if (auto m = router::NewSuccinctMatcherGroup(e.domain)) (void)(*m)->ApplyDomain("a.example.com");
      if (auto m = router::NewMphMatcherGroup(e.domain)) (void)(*m)->ApplyDomain("a.example.com");
    }
  }
  return 0;
}
