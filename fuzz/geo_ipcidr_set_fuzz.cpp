// Reads arbitrary bytes as an IP-range-set payload and queries it.
#include "engine/component/cidr/ipcidr_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto set = bk::component::cidr::ReadIpCidrSet(in);
  if (!set) return 0;
  for (const char* ip : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "::ffff:1.2.3.4", "ffff::1"}) {
    (void)(*set)->IsContain(*bk::net::IpAddr::Parse(ip));
  }
  // The callback returns false at the thousandth prefix, which bounds the time spent on an input
  // that expands into very many of them.
  int n = 0;
  (*set)->Foreach([&](const bk::component::cidr::Prefix&) { return ++n < 1000; });
  return 0;
}
