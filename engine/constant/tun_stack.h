// The user-space network stack of the TUN inbound.
#pragma once

#include "engine/common/errors/error.h"

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace bk::constant {

enum class TUNStack : std::int64_t {
  GVisor = 0,
  System = 1,
  Mixed = 2,
  Mips = 3,
};

// "gVisor", "System", "Mixed", "Mips"; "unknown" otherwise.
std::string_view String(TUNStack s);
std::string MarshalText(TUNStack s);
// Any letter case, so every marshalled text parses back; else
// "invalid tun stack".
Result<TUNStack> ParseTUNStack(std::string_view text);
// Leaves out unchanged on failure.
Status UnmarshalText(std::string_view text, TUNStack& out);

void to_json(nlohmann::json& j, const TUNStack& v);
void to_json(nlohmann::ordered_json& j, const TUNStack& v);

}  // namespace bk::constant

template <>
struct fmt::formatter<bk::constant::TUNStack> : fmt::formatter<std::string_view> {
  auto format(bk::constant::TUNStack v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::constant::String(v), ctx);
  }
};
