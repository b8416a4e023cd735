/*
 * Turns JSON values, plain text and errors into HTTP answers on a ResponseWriter. A JSON value is
 * dumped, escaped by FinishJSON and passed to RenderRawJSON, which sets type, status and body.
 * Encoding runs before the writer is touched, so a failure can still become a 500. Two small
 * helpers decode a route parameter and compare two strings.
 */
#include "engine/hub/route/render.h"

#include <openssl/crypto.h>

namespace bk::hub::route {

std::string FinishJSON(std::string json) {
  std::string out;
  out.reserve(json.size() + 1);
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Other characters that start with E2,
      // such as the euro sign E2 82 AC, pass through byte by byte.
      case '\xE2':
        if (i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
          out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

template <class J>
static Result<std::string> EncodeImpl(const J& j) {
  try {
    return FinishJSON(j.dump());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<std::string> EncodeJSON(const nlohmann::ordered_json& j) { return EncodeImpl(j); }
Result<std::string> EncodeJSON(const nlohmann::json& j) { return EncodeImpl(j); }

template <class J>
static void RenderImpl(ResponseWriter& w, const J& j, http::status s) {
  auto body = EncodeJSON(j);
  if (!body) {
    PlainText(w, http::status::internal_server_error, body.error().Message());
    return;
  }
  RenderRawJSON(w, std::move(*body), s);
}

void RenderJSON(ResponseWriter& w, const nlohmann::ordered_json& j, http::status s) { RenderImpl(w, j, s); }
void RenderJSON(ResponseWriter& w, const nlohmann::json& j, http::status s) { RenderImpl(w, j, s); }

void RenderRawJSON(ResponseWriter& w, std::string json, http::status s) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(s);
  w.MutableBody() = std::move(json);
}

void RenderError(ResponseWriter& w, http::status s, std::string_view message) {
  nlohmann::ordered_json j;
  // A message that is not valid UTF-8 fails in the dump, and the client then gets a plain-text 500
  // instead of s.
  j["message"] = message;
  RenderJSON(w, j, s);
}

void NoContent(ResponseWriter& w) {
  w.WriteHeader(http::status::no_content);
  w.MutableBody().clear();
}

void PlainText(ResponseWriter& w, http::status s, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(s);
  w.MutableBody() = std::string(text);
}

std::string getEscapeParam(const Request& req, std::string_view name) {
  auto raw = req.Param(name);
  // Routing ran on the raw segment, so "a%2Fb" becomes "a/b" only here.
  auto dec = PathUnescape(raw);
  return dec ? *dec : raw;
}

bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Keeps the possibly null data pointers of empty views away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace bk::hub::route
