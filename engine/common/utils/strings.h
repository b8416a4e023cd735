// Small text helpers shared by the configuration code.
#pragma once

#include "engine/common/errors/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bk::utils {

// Bandwidth text to bytes per second: "100 Mbps", "1 GBps", "8bps"; a bare
// number means megabits per second. 0 for an empty or unreadable text, and
// for values that do not fit in 64 bits.
uint64_t StringToBps(std::string_view s);

// A decoded configuration value that is either one text or a list of
// scalars, as a list of texts.
Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value);

// The text with its code points in reverse order; invalid UTF-8 bytes come
// out as U+FFFD each.
std::string Reverse(std::string_view s);

}  // namespace bk::utils
