// The records that cross the link between the app and the core.
#pragma once

#include "engine/common/errors/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace bk::core {

// One request from the app: {"id", "method", "data"}.
struct Action {
  std::string id;
  std::string method;
  std::optional<nlohmann::json> data;  // absent when the key was missing
};

// Parses an Action; keys other than the three are ignored.
Result<Action> parseAction(std::string_view payload);

// Already-encoded JSON, sent as the body as it stands.
struct JsonText {
  std::string text;
};

// What an answer carries: nothing (null), a text, a truth value, encoded
// JSON, or an error (sent as its message).
using ResultData = std::variant<std::monostate, std::string, bool, JsonText, Error>;

// One answer or push. A push has an empty id and the method "message".
struct ActionResult {
  std::string id;
  std::string method;
  ResultData data;
  int code = 0;
};

// The wire form of an ActionResult: a header line, a newline, the body.
Result<std::string> Json(const ActionResult& r);

// A push: the body is the Message {"type", "data"}; data is encoded JSON.
ActionResult makeMessage(std::string_view type, std::string_view data_json);

}  // namespace bk::core
