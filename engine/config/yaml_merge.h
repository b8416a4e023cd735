// Expansion of YAML merge keys ("<<"), which yaml-cpp leaves as plain keys.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/value.h"

#include <cstddef>

namespace bk::config {

// Replaces every "<<" entry of every map in v by the entries of the merged
// map (or maps, earlier ones winning) that the map does not set itself.
// Copies count against budget, so a document whose merges expand to more
// than budget values is refused.
Status ExpandMergeKeys(structure::Value& v, std::size_t budget = structure::kDefaultNodeBudget);

}  // namespace bk::config
