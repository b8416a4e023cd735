// Reads arbitrary bytes as a domain-set payload and queries what it gives.
#include "engine/component/trie/domain_set.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto set = bk::component::trie::ReadDomainSetBin(in);
  if (!set) return 0;
  for (const char* name : {"a.b", "example.com", "x.y.z", "*", "+", "", "a"}) (void)(*set)->Has(name);
  // Names built from the tail of the input exercise the walk further.
  std::string name(reinterpret_cast<const char*>(in.data()), in.size() > 64 ? 64 : in.size());
  (void)(*set)->Has(name);
  int n = 0;
  (*set)->Foreach([&](const std::string&) { return ++n < 1000; });
  std::string out;
  (*set)->WriteBin(out);
  return 0;
}
