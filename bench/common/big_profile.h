// The large profile the configuration benchmarks share: 5,000 proxies,
// 300 chained select groups and 20,000 rules of four kinds.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace bk::bench {

// head: the top-level settings before "proxies:".
inline std::string BigProfile(std::string_view head = "mode: rule\n") {
  // The text has no random part, so equal heads give equal profiles and runs can be compared.
  std::string doc(head);
  doc += "proxies:\n";
  for (int i = 0; i < 5000; ++i) {
    doc += fmt::format("  - {{name: p{0}, type: ss, server: 10.{1}.{2}.1, port: 8388, cipher: aes-128-gcm, "
                       "password: pw{0}}}\n",
                       i, i / 256, i % 256);
  }
  doc += "proxy-groups:\n";
  for (int g = 0; g < 300; ++g) {
    doc += fmt::format("  - {{name: g{}, type: select, proxies: [", g);
    // Group 2 lists p32 to p47. The last group ends at p4799, so the final 200 proxies are in no
    // group.
    for (int k = 0; k < 16; ++k) doc += fmt::format("{}p{}", k ? ", " : "", (g * 16 + k) % 5000);
    // Each group after g0 also names the one before it, which makes one dependency chain 300
    // groups long.
    if (g > 0) doc += fmt::format(", g{}", g - 1);
    doc += "]}\n";
  }
  doc += "rules:\n";
  for (int r = 0; r < 20000; ++r) {
    switch (r % 4) {
      case 0: doc += fmt::format("  - DOMAIN-SUFFIX,site{}.example,g{}\n", r, r % 300); break;
      case 1: doc += fmt::format("  - DOMAIN,host{}.example,p{}\n", r, r % 5000); break;
      case 2: doc += fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", (r / 256) % 256, r % 256); break;
      default: doc += fmt::format("  - DOMAIN-KEYWORD,kw{},REJECT\n", r); break;
    }
  }
  // The catch-all comes last, as rule 20,001.
  doc += "  - MATCH,GLOBAL\n";
  return doc;
}

}  // namespace bk::bench
