/*
 * Translates between the app's messages and the core's records. parseAction turns request text
 * into an Action, reporting bad input as an error value and not as an exception. Json goes the
 * other way and writes a one-line JSON header, then the body, whose encoding the header's raw flag
 * announces. makeMessage prepares a push that Json then encodes like any answer.
 */
#include "core/action.h"

#include "engine/common/text/json_escape.h"
#include "engine/common/text/utf8.h"

namespace bk::core {

Result<Action> parseAction(std::string_view payload) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(payload);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object()) return Failf("cannot unmarshal {} into an action", j.type_name());
  Action a;
  // A missing or null id or method leaves the string empty; another type is an error.
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("cannot unmarshal id: string expected");
    a.id = it->get<std::string>();
  }
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("cannot unmarshal method: string expected");
    a.method = it->get<std::string>();
  }
  // Unlike id, a null here is kept: data then holds a JSON null, which differs from an absent key.
  if (auto it = j.find("data"); it != j.end()) a.data = std::move(*it);
  return a;
}

Result<std::string> Json(const ActionResult& r) {
  std::string body;
  bool raw = false;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          body = "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          body = d ? "true" : "false";
        } else if constexpr (std::is_same_v<T, JsonText>) {
          body = d.text;
        } else {
          const std::string& s = [&]() -> const std::string& {
            if constexpr (std::is_same_v<T, Error>) {
              return d.Message();
            } else {
              return d;
            }
          }();
          // A text that can travel as it is goes raw, without re-encoding.
          if (text::ValidUTF8(s) && s.find('\0') == std::string::npos) {
            body = s;
            raw = true;
          } else {
            text::AppendJSONString(body, s);
          }
        }
      },
      r.data);
  std::string out;
  // The fixed header text takes at most 37 bytes and the quotes of id and method 4, which leaves 7
  // of the 48 for the code. Escaping can still make the string grow.
  out.reserve(body.size() + r.id.size() + r.method.size() + 48);
  out += "{\"id\":";
  text::AppendJSONString(out, r.id);
  out += ",\"method\":";
  text::AppendJSONString(out, r.method);
  out += ",\"code\":";
  out += std::to_string(r.code);
  if (raw) out += ",\"raw\":true";
  // Newlines inside id and method are escaped, so the first newline in the output ends the header.
  out += "}\n";
  out += body;
  return out;
}

ActionResult makeMessage(std::string_view type, std::string_view data_json) {
  std::string body = "{\"type\":";
  text::AppendJSONString(body, type);
  body += ",\"data\":";
  // Inserted unquoted, so data_json must be one complete JSON value.
  body.append(data_json);
  body += '}';
  return ActionResult{"", "message", JsonText{std::move(body)}, 0};
}

}  // namespace bk::core
