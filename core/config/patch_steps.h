// The pipeline's patch steps as they are wired into every setup.
#pragma once

#include "core/config/patch.h"

namespace bk::core::config {

// Hosts and DNS, groups, nodes, chain policy and the rule steps.
PatchSteps DefaultPatchSteps();

}  // namespace bk::core::config
