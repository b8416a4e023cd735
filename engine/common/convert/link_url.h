// A lenient link parser in the shape share links need: scheme, user
// information with a password flag, host and port of the authority, path,
// query and fragment, with percent escapes decoded where links expect it.
#pragma once

#include "engine/common/errors/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bk::convert {

// Form values in order; a malformed pair is skipped.
class QueryValues {
 public:
  static QueryValues Parse(std::string_view raw, bool* had_error = nullptr);
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  // Encoded with the keys in sorted order.
  std::string Encode() const;
  bool Empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct LinkURL {
  std::string scheme;
  bool has_user = false;
  std::string username;
  std::optional<std::string> password;
  std::string host;  // as written, IPv6 with brackets
  std::string path;
  std::string raw_query;
  std::string fragment;
  bool opaque = false;  // no "//" after the scheme

  std::string Hostname() const;
  // The digits after the last colon of the host part, or "".
  std::string Port() const;
  // The user information re-escaped as a link writes it.
  std::string UserInfoString() const;
  QueryValues Query() const { return QueryValues::Parse(raw_query); }
};

Result<LinkURL> ParseLink(std::string_view raw);

// Percent decoding; in a query "+" is a space.
std::optional<std::string> Unescape(std::string_view s, bool query);
std::string EscapeQuery(std::string_view s);

}  // namespace bk::convert
