// Lenient JSON request bodies: the first JSON value is decoded, unknown
// keys are left to the caller and whatever follows the value is ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include <string>

namespace bk::hub::route {

inline std::optional<nlohmann::json> DecodeBody(const std::string& body) {
  try {
    std::istringstream in(body);
    nlohmann::json j;
    in >> j;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace bk::hub::route
