// The dispatcher's mode and status.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace bk::tunnel {

enum class TunnelMode : std::int32_t { Global = 0, Rule = 1, Direct = 2 };
// "global", "rule", "direct"; "Unknown" for any other value.
std::string String(TunnelMode m);
inline std::string MarshalText(TunnelMode m) { return String(m); }
// Case is ignored; anything else fails with "invalid mode".
Result<TunnelMode> UnmarshalTunnelMode(std::string_view text);

enum class TunnelStatus : std::int32_t { Suspend = 0, Inner = 1, Running = 2 };
// "suspend", "inner", "running"; "Unknown" for any other value.
std::string String(TunnelStatus s);

}  // namespace bk::tunnel
