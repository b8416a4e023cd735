// Parses damaged city databases and looks addresses up in what parses.
#include "core/citydb.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto db = bk::core::parseCityDB({data, size});
  if (!db) return 0;
  // Probe addresses taken from the input itself, then a few fixed ones.
  std::uint8_t a16[16] = {};
  std::memcpy(a16, data, size < 16 ? size : 16);
  (void)db->lookup(std::span<const std::uint8_t>(a16, 16));
  (void)db->lookup(std::span<const std::uint8_t>(a16, 4));
  for (std::uint32_t i = 0; i < 4; ++i) (void)db->tupleAt(i);
  return 0;
}
