// Record type mnemonics as DNS tools spell them (exact, upper case).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bk::hub::route {

std::optional<std::uint16_t> RecordTypeFromText(std::string_view text);

}  // namespace bk::hub::route
