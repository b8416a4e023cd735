// Converts an arbitrary subscription body into proxy entries.
#include "engine/common/convert/converter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto entries = bk::convert::ConvertsV2Ray(body);
  if (entries) {
    for (const auto& e : *entries) (void)e.Find("name");
  }
  return 0;
}
