/*
 * Turns DNS server texts and policy mappings from the configuration into NameServer and
 * NameServerPolicy values. A text is first given a scheme by parsePureDNSServer and split by
 * ParseUrl; parseNameServer then picks the client kind by scheme and fills in the address, proxy
 * name and parameters. parseNameServerPolicy runs ToStringSlice and parseNameServer on each
 * mapping value, then expands the key into patterns that share the resulting list. No state is
 * kept between calls, and the first bad entry ends the call with an error, so callers never get a
 * partial list.
 */
#include "engine/config/nameserver.h"

#include "engine/common/net/addr.h"
#include "engine/common/text/quote.h"
#include "engine/component/trie/domain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace bk::config {
namespace {

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
// which plain char can hold for non-ASCII bytes.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of a URL as a server entry uses them.
struct Url {
  // host still holds brackets and port, so it has to go through hostWithDefaultPort or Hostname
  // before use. host and fragment are unescaped; userinfo, path and query stay as written, and
  // path keeps its leading slash.
  std::string scheme, userinfo, host, path, query, fragment;
  // Tells "@host" with empty user info from no user info at all, so a rebuilt URL keeps the "@".
  bool has_user = false;
};

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes and copies other bytes as they are, a "+" included. "%41" gives 4 * 16 +
// 1 = 65, the letter A.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape cut off by the end of the text counts as a bad digit, so "%4" fails instead of
    // reading past the end.
    int hi = i + 1 < s.size() ? Unhex(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Failf("invalid URL escape {}", text::Quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

// Cuts the text from the outside in: fragment, scheme, query, path, user info, then host and port.
// The order matters because each part may hold characters that separate the later ones. Each
// failure names the full text as given.
Result<Url> ParseUrl(std::string_view raw) {
  auto fail = [&](std::string_view why) { return Failf("parse {}: {}", text::Quote(raw), why); };
  Url u;
  std::string_view rest = raw;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    auto frag = Unescape(rest.substr(h + 1));
    if (!frag) return fail(frag.error().Message());
    u.fragment = *frag;
    rest = rest.substr(0, h);
  }
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  auto sep = rest.find("://");
  // Position 0 would mean an empty scheme, and scheme[0] is read just below.
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  std::string_view scheme = rest.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return fail("first path segment in URL cannot contain colon");
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  u.scheme = Lower(scheme);
  rest = rest.substr(sep + 3);
  // Removed before the path is looked for, so a slash inside the query does not start one.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = rest.substr(slash);
  }
  // The last "@" ends the user info, so an earlier one stays part of it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    u.has_user = true;
    authority = authority.substr(at + 1);
  }
  // Bracketed IPv6 hosts must close, and a port must be digits.
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(fmt::format("invalid port {} after host", text::Quote(after)));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  // An empty port passes this loop, as does a host without a port; the default is filled in later
  // by hostWithDefaultPort.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      // port is the tail of authority, so stepping back one more character includes the colon:
      // "a:b:c" reports ":c".
      return fail(fmt::format("invalid port {} after host", text::Quote(authority.substr(authority.size() - port.size() - 1))));
    }
  }
  auto host = Unescape(authority);
  if (!host) return fail(host.error().Message());
  u.host = *host;
  return u;
}

// net.SplitHostPort as far as server entries need it.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  // The phrase "missing port in address" in these messages is a contract: hostWithDefaultPort
  // searches for it to decide whether to add a default port.
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", hostport, why); };
  std::string_view host, port;
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    if (hostport[close + 1] != ':') {
      return fail(close + 1 == colon ? "missing port in address" : "too many colons in address");
    }
    // The colon after the bracket must be the last one. In "[::1]:53" the bracket closes at 4 and
    // the last colon is at 5, which fits.
    if (close + 1 != colon) return fail("too many colons in address");
    host = hostport.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    host = hostport.substr(0, colon);
    // A bare IPv6 address lands here because its groups cannot be told from a port; it has to be
    // bracketed.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  port = hostport.substr(colon + 1);
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

// Puts back the brackets that SplitHostPort took off, for hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The host name of a URL host part, brackets and port removed.
std::string Hostname(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    // For "[::1]:53" the bracket closes at 4, so 3 characters after the opening one are taken:
    // "::1".
    return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = host.rfind(':');
  return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

constexpr std::string_view kRCodes[] = {"success",         "format_error", "server_failure",
                                        "name_error",      "not_implemented", "refused"};

}  // namespace

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = net::IpAddr::Parse(server)) {
    if (ip->Is4()) return fmt::format("udp://{}", server);
    return fmt::format("udp://[{}]", server);
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return fmt::format("udp://{}", server);
}

// Tries the text as it stands and adds the default port only when the port is what is missing;
// other errors go straight back. "[::1]" with "853" fails first, is retried as "[::1]:853", and is
// joined again in that form.
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view default_port) {
  auto hp = SplitHostPort(host);
  if (!hp) {
    if (hp.error().Message().find("missing port in address") == std::string::npos) return Fail(hp.error());
    hp = SplitHostPort(fmt::format("{}:{}", host, default_port));
    if (!hp) return Fail(hp.error());
  }
  return JoinHostPort(hp->first, hp->second);
}

// Returns the servers in input order without duplicates. prefer_h3 is copied to each server
// whatever its kind, and respect_rules only affects entries that name no proxy. Error messages
// carry the index of the entry in the input list.
Result<std::vector<NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                bool prefer_h3) {
  std::vector<NameServer> out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string& server = servers[i];
    std::string pure = parsePureDNSServer(server);
    auto u = ParseUrl(pure);
    if (!u) return Failf("DNS NameServer[{}] format error: {}", i, u.error().Message());

    NameServer ns;
    std::string proxy_name;
    bool named = false;
    if (!u->fragment.empty()) {
      std::string_view frag = u->fragment;
      while (true) {
        auto amp = frag.find('&');
        std::string_view part = frag.substr(0, amp);
        if (auto eq = part.find('='); eq != std::string_view::npos) {
          ns.Params.insert_or_assign(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
        } else {
          proxy_name = part;
          // Kept apart from proxy_name because even an empty name, as in "#&a=b", counts as given
          // and holds off the RULES default below.
          named = true;
        }
        if (amp == std::string_view::npos) break;
        frag.remove_prefix(amp + 1);
      }
    }

    // Starts as an empty success, which is the final address for the system kind. The branches
    // replace it with a value or an error, and errors get their index in one place after the
    // chain.
    Result<std::string> addr = std::string();
    const std::string& s = u->scheme;
    if (s == "udp") {
      addr = hostWithDefaultPort(u->host, "53");
      ns.Net = "";
    } else if (s == "tcp") {
      addr = hostWithDefaultPort(u->host, "53");
      ns.Net = "tcp";
    } else if (s == "tls") {
      addr = hostWithDefaultPort(u->host, "853");
      ns.Net = "tls";
    } else if (s == "quic") {
      addr = hostWithDefaultPort(u->host, "853");
      ns.Net = "quic";
    } else if (s == "https" || s == "http") {
      auto host = hostWithDefaultPort(u->host, s == "https" ? "443" : "80");
      if (host) {
        std::string rebuilt = s + "://";
        if (u->has_user) rebuilt += u->userinfo + "@";
        rebuilt += *host + u->path;
        addr = std::move(rebuilt);
      } else {
        addr = std::move(host);
      }
      ns.Net = "https";
    } else if (s == "dhcp") {
      if (server.size() < 7) {
        addr = Fail(fmt::format("missing dhcp interface in {}", text::Quote(server)));
      } else if (std::string_view(server).substr(7) == "system") {
        // Gives the same value as a plain "system" entry, so the two count as duplicates.
        ns.Net = "system";
      } else {
        ns.Net = "dhcp";
        addr = server.substr(7);
      }
    } else if (s == "system") {
      ns.Net = "system";
    } else if (s == "rcode") {
      ns.Net = "rcode";
      std::string name = Hostname(u->host);
      if (std::find(std::begin(kRCodes), std::end(kRCodes), name) == std::end(kRCodes)) {
        addr = Failf("unsupported RCode type: {}", name);
      } else {
        addr = name;
      }
    } else if (s == "easytier" || s == "et") {
      ns.Net = "easytier";
      std::string name = Hostname(u->host);
      if (name.empty()) addr = Fail("missing EasyTier proxy name");
      else addr = name;
    } else if (s == "tailscale" || s == "ts") {
      ns.Net = "tailscale";
      std::string name = Hostname(u->host);
      if (name.empty()) addr = Fail("missing Tailscale proxy name");
      else addr = name;
    } else {
      // An unknown scheme returns at once because its message has no "format error" part.
      return Failf("DNS NameServer[{}] unsupport scheme: {}", i, u->scheme);
    }
    if (!addr) return Failf("DNS NameServer[{}] format error: {}", i, addr.error().Message());
    ns.Addr = *addr;
    if (respect_rules && !named) proxy_name = "RULES";
    ns.ProxyName = proxy_name;
    ns.PreferH3 = prefer_h3;
    // Compares the finished values with all their fields, so different spellings of one server
    // collapse, while the same address with another proxy or parameter stays. The first one keeps
    // its place.
    if (std::find(out.begin(), out.end(), ns) == out.end()) out.push_back(std::move(ns));
  }
  return out;
}

// Scalars are turned into text, so a number or boolean in the document is accepted, and null
// becomes "<nil>". A list or map inside a list is an error, and an empty list gives an empty
// result.
Result<std::vector<std::string>> ToStringSlice(const structure::Value& v) {
  auto text = [](const structure::Value& x) -> Result<std::string> {
    using K = structure::Value::Kind;
    switch (x.kind()) {
      case K::kString: return x.AsString();
      case K::kBool: return std::string(x.AsBool() ? "true" : "false");
      case K::kInt: return std::to_string(x.AsInt());
      case K::kUint: return std::to_string(x.AsUint());
      case K::kFloat: return x.Text();
      case K::kNull: return std::string("<nil>");
      default: return Failf("element is not string: {}", x.KindName());
    }
  };
  std::vector<std::string> out;
  if (v.IsList()) {
    for (const auto& item : v.AsList()) {
      BK_TRY(std::string s, text(item));
      out.push_back(std::move(s));
    }
    return out;
  }
  // Maps are caught here to give a message about the whole value instead of the one for elements.
  if (v.IsMap()) return Fail("value format error, must be string or array");
  BK_TRY(std::string s, text(v));
  out.push_back(std::move(s));
  return out;
}

// Works in two passes. The first parses each value and collects the patterns of its key; the
// second builds one policy per pattern in document order. A key with several patterns therefore
// yields several policies with equal server lists.
Result<std::vector<NameServerPolicy>> parseNameServerPolicy(
    const std::vector<std::pair<std::string, structure::Value>>& entries, std::string_view label, bool respect_rules,
    bool prefer_h3) {
  std::vector<NameServerPolicy> policies;
  // The index lets patterns of one key share a parsed list until the second pass copies it.
  std::vector<std::pair<std::string, std::size_t>> patterns;  // pattern, index into lists
  std::vector<std::vector<NameServer>> lists;
  for (const auto& [key, value] : entries) {
    BK_TRY(auto servers, ToStringSlice(value));
    BK_TRY(auto parsed, parseNameServer(servers, respect_rules, prefer_h3));
    lists.push_back(std::move(parsed));
    std::size_t li = lists.size() - 1;
    // Used only to recognise the prefix in any case; the names themselves are cut from key, so
    // their case survives.
    std::string k = Lower(key);
    auto split = [](std::string_view s) {
      std::vector<std::string> parts;
      while (true) {
        auto c = s.find(',');
        parts.emplace_back(s.substr(0, c));
        if (c == std::string_view::npos) break;
        s.remove_prefix(c + 1);
      }
      return parts;
    };
    // "geosite:cn,private" becomes "geosite:cn" and "geosite:private": the prefix is written once
    // but applies to each piece. Without a known prefix the pieces are taken as they are. Empty
    // pieces are kept.
    if (key.find(',') != std::string::npos) {
      if (k.starts_with("geosite:") || k.starts_with("rule-set:")) {
        std::string prefix = k.starts_with("geosite:") ? "geosite:" : "rule-set:";
        auto colon = key.find(':');
        std::string_view second = std::string_view(key).substr(colon + 1);
        // Only the text up to a further colon is used.
        second = second.substr(0, second.find(':'));
        for (auto& piece : split(second)) patterns.emplace_back(prefix + piece, li);
      } else {
        for (auto& piece : split(key)) patterns.emplace_back(piece, li);
      }
    } else if (k.starts_with("geosite:")) {
      // Writes the prefix in lower case, so "GEOSITE:gfw" is matched by the exact comparison in
      // the second pass.
      patterns.emplace_back("geosite:" + key.substr(8), li);
    } else if (k.starts_with("rule-set:")) {
      patterns.emplace_back("rule-set:" + key.substr(9), li);
    } else {
      patterns.emplace_back(key, li);
    }
  }
  for (std::size_t j = 0; j < patterns.size(); ++j) {
    const auto& [pattern, li] = patterns[j];
    NameServerPolicy p;
    p.NameServers = lists[li];
    if (pattern.starts_with("rule-set:")) {
      p.RuleSet = pattern.substr(9);
    } else if (pattern.starts_with("geosite:")) {
      p.GeoSite = pattern.substr(8);
    } else {
      // Only plain domain patterns are validated here; geosite and rule-set names are passed on
      // for the caller to resolve.
      if (auto ok = component::trie::ValidAndSplitDomain(pattern); !ok) {
        // j counts expanded patterns, not mapping entries, so a key with commas shifts the numbers
        // after it.
        return Fail(Error::Wrap(fmt::format("{}[{}]", label, j), ok.error()));
      }
      p.Domain = pattern;
    }
    policies.push_back(std::move(p));
  }
  return policies;
}

}  // namespace bk::config
