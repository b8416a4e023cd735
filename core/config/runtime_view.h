// "getRuntimeConfig": the profile as the user wrote it, with only what the
// patch changes laid in, as YAML text.
#pragma once

#include "core/config/profile.h"

#include <set>
#include <string>

namespace bk::core::config {

// Aliases are already copies in a loose value; merge keys are expanded at
// their own position, earlier sources winning, under the node budget.
Status expandMergeKeysInPlace(structure::Value& v);

structure::Value mergeRuntimeNode(const structure::Value* base, const structure::Value* before,
                                  const structure::Value& after);
structure::Value mergeRuntimeMapping(const structure::Value& base, const structure::Value* before,
                                     const structure::Value& after, const std::set<std::string>& forced);

Result<structure::Value> buildRuntimeConfigNode(std::string_view bytes, const engcfg::RawConfig& before,
                                                const engcfg::RawConfig& after, const std::set<std::string>& forced);

Result<std::string> handleGetRuntimeConfig(const SetupParams& params);

}  // namespace bk::core::config
