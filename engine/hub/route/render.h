// Answer helpers shared by every route: JSON with HTML-sensitive characters
// escaped and a trailing newline, the {"message": ...} error record, and
// the request-scoped values that lookup steps hand to handlers.
#pragma once

#include "engine/hub/route/http.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace bk::hub::route {

// The error record; also an error value whose text is its message.
struct HTTPError {
  std::string Message;
};
inline const std::string kErrUnauthorized = "Unauthorized";
inline const std::string kErrBadRequest = "Body invalid";
inline const std::string kErrNotFound = "Resource not found";
inline const std::string kErrRequestTimeout = "Timeout";

// Escapes "<", ">", "&", U+2028 and U+2029 in JSON text (they only occur
// inside strings there) and appends the newline.
std::string FinishJSON(std::string json);
// Dumps j (invalid UTF-8 fails) and escapes it as FinishJSON does.
Result<std::string> EncodeJSON(const nlohmann::ordered_json& j);
Result<std::string> EncodeJSON(const nlohmann::json& j);

// Writes status s and the JSON body; an encoding failure answers 500 with
// its text as plain text.
void RenderJSON(ResponseWriter& w, const nlohmann::ordered_json& j, http::status s = http::status::ok);
void RenderJSON(ResponseWriter& w, const nlohmann::json& j, http::status s = http::status::ok);
// Body already JSON text (escaped as FinishJSON does by its writer).
void RenderRawJSON(ResponseWriter& w, std::string json, http::status s = http::status::ok);
void RenderError(ResponseWriter& w, http::status s, std::string_view message);
void NoContent(ResponseWriter& w);
void PlainText(ResponseWriter& w, http::status s, std::string_view text);

// Key under which a middleware hands a found object to a handler.
struct contextKey {
  std::string name;
  std::string String() const { return "kovrin context key " + name; }
};

// The route parameter decoded as a path segment; the raw text when it does
// not decode.
std::string getEscapeParam(const Request& req, std::string_view name);

// True when both have the same length and bytes; equal-length inputs take
// the same time whatever they hold.
bool safeEqual(std::string_view a, std::string_view b);

}  // namespace bk::hub::route
