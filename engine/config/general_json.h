// The general view as JSON (the controller's configuration resource):
// inbound fields at the top level, enumerations by name, and no secrets
// (user names only; TUIC tokens, users, private key and ECH key never).
#pragma once

#include "engine/config/config.h"

#include <nlohmann/json.hpp>

namespace bk::config {

nlohmann::ordered_json GeneralJSON(const General& g);

}  // namespace bk::config
