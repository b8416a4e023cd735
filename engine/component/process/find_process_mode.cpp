/*
 * Converts the process lookup mode between text and its integer value.
 */
#include "engine/component/process/find_process_mode.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace bk::process {

namespace {
const std::unordered_map<std::string, std::int32_t>& Table() {
  static const std::unordered_map<std::string, std::int32_t> t = {
      {"always", FindProcessMode::Always}, {"strict", FindProcessMode::Strict}, {"off", FindProcessMode::Off}};
  return t;
}
}  // namespace

Status FindProcessMode::Set(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because tolower is undefined for negative char values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = Table().find(lower);
  if (it == Table().end()) return Fail("invalid find process mode");
  v_ = it->second;
  return Ok();
}

std::string FindProcessMode::String() const {
  switch (v_) {
    case Always:
      return "always";
    case Off:
      return "off";
    // Out-of-range integers also land here, since the constructor accepts any value: 7 reads as
    // strict.
    default:
      return "strict";
  }
}

}  // namespace bk::process
