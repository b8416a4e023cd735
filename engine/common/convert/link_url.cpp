#include "engine/common/convert/link_url.h"

#include <algorithm>

namespace bk::convert {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

QueryValues QueryValues::Parse(std::string_view raw, bool* had_error) {
  QueryValues q;
  if (had_error) *had_error = false;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (had_error) *had_error = true;
      continue;
    }
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k || !v) {
      if (had_error) *had_error = true;
      continue;
    }
    q.pairs_.emplace_back(std::move(*k), std::move(*v));
  }
  return q;
}

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void QueryValues::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

std::string QueryValues::Encode() const {
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += EscapeQuery(k);
    out.push_back('=');
    out += EscapeQuery(v);
  }
  return out;
}

std::string LinkURL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
  }
  const auto colon = h.rfind(':');
  if (colon != std::string_view::npos && (colon + 1 == h.size() || IsDigits(h.substr(colon + 1)))) {
    return std::string(h.substr(0, colon));
  }
  return std::string(h);
}

std::string LinkURL::Port() const {
  std::string_view h = host;
  const auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (!h.empty() && h.front() == '[' && h.find(']') > colon) return "";
  std::string_view p = h.substr(colon + 1);
  return IsDigits(p) ? std::string(p) : "";
}

std::string LinkURL::UserInfoString() const {
  if (!has_user) return "";
  static const char* kHex = "0123456789ABCDEF";
  auto esc = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      const bool keep = IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                        c == '+' || c == ',' || c == ';' || c == '=';
      if (keep) {
        out.push_back(c);
      } else {
        const auto b = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
    }
    return out;
  };
  std::string out = esc(username);
  if (password) out += ":" + esc(*password);
  return out;
}

Result<LinkURL> ParseLink(std::string_view raw) {
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  LinkURL u;
  std::string_view rest = raw;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return Fail("invalid URL escape in fragment");
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".".
  std::size_t i = 0;
  while (i < rest.size() && (IsAlnum(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
  if (i == 0 || i >= rest.size() || rest[i] != ':' || !std::isalpha(static_cast<unsigned char>(rest[0]))) {
    return Fail("missing protocol scheme");
  }
  u.scheme = std::string(rest.substr(0, i));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  rest = rest.substr(i + 1);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    u.opaque = true;
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    auto p = Unescape(rest.substr(slash), false);
    if (!p) return Fail("invalid URL escape in path");
    u.path = std::move(*p);
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.has_user = true;
    const auto colon = info.find(':');
    auto user = Unescape(info.substr(0, colon), false);
    if (!user) return Fail("invalid userinfo");
    u.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = Unescape(info.substr(colon + 1), false);
      if (!pass) return Fail("invalid userinfo");
      u.password = std::move(*pass);
    }
  }
  // Host: a bracketed IPv6 literal or text without brackets; an optional
  // port after the last colon must be digits.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || (after.size() > 1 && !IsDigits(after.substr(1))))) {
      return Fail("invalid port");
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!port.empty() && !IsDigits(port)) return Fail("invalid port");
  }
  for (char c : authority) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
        c == '`') {
      return Fail("invalid character in host name");
    }
  }
  auto host = Unescape(authority, false);
  if (!host) return Fail("invalid URL escape in host");
  u.host = std::move(*host);
  return u;
}

}  // namespace bk::convert
