// Conversions between nlohmann JSON and the engine's loose values.
#pragma once

#include "engine/common/structure/value.h"

#include <nlohmann/json.hpp>

namespace bk::core::config {

// Integers keep their type below 2^53 in magnitude; other numbers become
// reals, as a generic JSON decoder gives them.
structure::Value JsonToValue(const nlohmann::json& j);
// Map keys that are not text are written in their text form.
nlohmann::ordered_json ValueToJson(const structure::Value& v);

}  // namespace bk::core::config
