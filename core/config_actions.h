// The app's configuration actions: "setupConfig", "validateConfig",
// "updateConfig", "startListener", "stopListener" and "getConfig".
#pragma once

#include "engine/common/errors/error.h"

#include <functional>
#include <string>

namespace bk::core {

// Validates a profile text without a setup ("validateConfig" without
// "setup"): empty when valid, else the reason. The profile package
// installs the owner-safe validation; the default parses the text.
using ProfileContentValidator = std::function<std::string(const std::string& data, const std::string& age_key)>;
void setProfileContentValidator(ProfileContentValidator v);

// Registers the handlers and installs the engine that applies
// configurations to the running subsystems.
void installConfigHandlers();

}  // namespace bk::core
