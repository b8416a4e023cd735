// Parses arbitrary text as a rule line and matches what builds.
#include "engine/rules/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (bool target : {true, false}) {
    auto p = bk::rules::ParseRulePayload(line, target);
    // Geo kinds would try downloads; they are covered by their own tests.
    if (p.tp.starts_with("GEO") || p.tp.find("GEOIP") != std::string::npos || p.tp.find("ASN") != std::string::npos) {
      continue;
    }
    auto r = bk::rules::ParseRule(p.tp, p.payload, p.target, p.params, nullptr);
    if (!r) continue;
    bk::constant::Metadata m;
    m.Host = "a.example.com";
    m.DstIP = *bk::net::IpAddr::Parse("10.0.0.1");
    m.Process = "curl";
    m.Uid = 1000;
    (void)(*r)->Match(m, {});
    (void)(*r)->Payload();
  }
  return 0;
}
