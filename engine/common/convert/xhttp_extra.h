// The "extra" object of an XHTTP share link, translated into the dashed keys
// of the entry's `xhttp-opts`. Absent, mistyped or empty fields are skipped.
#pragma once

#include "engine/common/structure/value.h"

#include <nlohmann/json.hpp>

namespace bk::convert {

void ParseXHTTPExtra(const nlohmann::json& extra, structure::Value& opts);

}  // namespace bk::convert
