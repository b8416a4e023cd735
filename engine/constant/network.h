// The network of a connection.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace bk::constant {

enum class NetWork : std::int64_t {
  TCP = 0,
  UDP = 1,
  // Both networks.
  ALLNet = 2,
};

// "tcp", "udp", "all"; "invalid" for any other value.
std::string_view String(NetWork n);

// The JSON form is the text as a JSON string.
void to_json(nlohmann::json& j, const NetWork& n);
void to_json(nlohmann::ordered_json& j, const NetWork& n);

}  // namespace bk::constant

template <>
struct fmt::formatter<bk::constant::NetWork> : fmt::formatter<std::string_view> {
  auto format(bk::constant::NetWork v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::constant::String(v), ctx);
  }
};
