/*
 * Converts the TUN stack kind to and from text and writes it to JSON, with one name table serving
 * both directions.
 */
#include "engine/constant/tun_stack.h"

#include "engine/constant/lower_case.h"

#include <nlohmann/json.hpp>

#include <array>

namespace bk::constant {

namespace {
constexpr std::array<std::string_view, 4> kStacks = {"gVisor", "System", "Mixed", "Mips"};
}  // namespace

std::string_view String(TUNStack s) {
  auto i = static_cast<std::int64_t>(s);
  if (i < 0 || i >= std::int64_t(kStacks.size())) return "unknown";
  return kStacks[std::size_t(i)];
}

std::string MarshalText(TUNStack s) { return std::string(String(s)); }

Result<TUNStack> ParseTUNStack(std::string_view text) {
  std::string lower = LowerASCII(text);
  for (std::size_t i = 0; i < kStacks.size(); ++i) {
    // Both sides are lowered, so "GVISOR" matches "gVisor" at index 0, which is also the enum's
    // number.
    if (LowerASCII(kStacks[i]) == lower) return static_cast<TUNStack>(i);
  }
  return Fail("invalid tun stack");
}

Status UnmarshalText(std::string_view text, TUNStack& out) {
  BK_TRY(out, ParseTUNStack(text));
  return Ok();
}

// ordered_json is a distinct type from json, so it needs its own overload.
void to_json(nlohmann::json& j, const TUNStack& v) { j = MarshalText(v); }
void to_json(nlohmann::ordered_json& j, const TUNStack& v) { j = MarshalText(v); }

}  // namespace bk::constant
