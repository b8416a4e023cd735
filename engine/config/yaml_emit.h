// YAML text from loose values: block style with two-space indentation,
// strings quoted whenever their plain form would read back as another type
// ("0123", "1e10", "true", "~", ...), characters beyond U+FFFF written as
// they are.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/value.h"

#include <string>

namespace bk::config {

Result<std::string> EncodeYaml(const structure::Value& v);

}  // namespace bk::config
