// The protocols a sniffer recognises.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace bk::constant::sniffer {

enum class Type : std::int64_t {
  TLS = 0,
  HTTP = 1,
  QUIC = 2,
};

// "TLS", "HTTP", "QUIC"; "Unknown" otherwise.
std::string_view String(Type t);

}  // namespace bk::constant::sniffer

template <>
struct fmt::formatter<bk::constant::sniffer::Type> : fmt::formatter<std::string_view> {
  auto format(bk::constant::sniffer::Type v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::constant::sniffer::String(v), ctx);
  }
};
