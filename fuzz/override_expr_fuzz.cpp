// Compiles arbitrary text as an override expression and runs what compiles
// against a small proxy mapping; the text form must survive unchanged.
#include "engine/adapter/provider/override/override_expr.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = bk::provider::NewOverrideExpr(text);
  if (!e) return 0;
  if (e->MarshalText() != text) std::abort();
  using V = bk::provider::OverrideValue;
  V m = V::MakeMap({{"name", V("hk-01")},
                    {"type", V("ss")},
                    {"port", V(8388)},
                    {"udp", V(true)},
                    {"tags", V::MakeList({V("a"), V(1), V(2.5), V()})},
                    {"ws-opts", V::MakeMap({{"path", V("/p")}, {"headers", V::MakeMap({{"Host", V("h")}})}})}});
  (void)e->Run(m);
  (void)bk::provider::OverrideYamlText(m);
  return 0;
}
