/*
 * Reads values out of a request: headers, query parameters and path parameters. Lookups return
 * copies, and a missing value becomes an empty string except in QueryValue and HasHeader, which
 * keep absence visible.
 */
#include "engine/hub/route/http.h"

#include "engine/common/convert/link_url.h"

namespace bk::hub::route {

std::optional<std::string> PathUnescape(std::string_view s) { return convert::Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return convert::Unescape(s, true); }

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return std::string(it->value());
}

bool Request::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

// The first pair that decodes wins: in "a=1&b&a=2", a gives "1" and b gives a present but empty
// string. A pair whose key or value fails to decode is skipped, so a later duplicate can still
// match.
std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (!key || *key != name) continue;
    auto val = QueryUnescape(v);
    if (!val) continue;
    return val;
  }
  return std::nullopt;
}

std::string Request::Query(std::string_view name) const { return QueryValue(name).value_or(std::string{}); }

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string{} : it->second;
}

}  // namespace bk::hub::route
