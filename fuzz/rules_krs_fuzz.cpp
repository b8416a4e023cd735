// Reads arbitrary bytes as a compressed rule-set file of both kinds, then
// dumps and queries what loaded.
#include "engine/rules/provider/krs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bk::rules::provider;
  SetKrsSizeLimit(1 << 20);
  const std::span<const std::uint8_t> in(data, size);
  for (auto s : {RuleStrategyPtr(std::make_shared<DomainStrategy>()), RuleStrategyPtr(std::make_shared<IpcidrStrategy>())}) {
    auto r = RulesKrsParse(in, s);
    if (!r) continue;
    bk::constant::Metadata m;
    m.Host = "www.example.com";
    m.DstIP = *bk::net::IpAddr::Parse("10.1.2.3");
    (void)(*r)->Match(m, {});
    int n = 0;
    dynamic_cast<KrsRuleStrategy&>(**r).DumpKrs([&n](const std::string&) { return ++n < 1000; });
  }
  return 0;
}
