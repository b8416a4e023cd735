/*
 * Turns a subscription body, either plain text or base64, into a list of proxy entries, one
 * string-keyed map per entry. ConvertsV2Ray splits the text into lines, picks a handler by link
 * scheme, and each handler parses its link, fills a map and appends it to the shared output
 * vector. A link that can't be used is dropped without stopping the rest, and the call fails only
 * when no entry came out at all. One name table lives for the length of a call and passes through
 * the handlers so that repeated names get numbered, which makes the order of links matter. The
 * vless and vmess URL forms share HandleVShareLink, which returns a status instead of appending,
 * so their callers add the last fields and push the entry.
 */
#include "engine/common/convert/converter.h"

#include "engine/common/convert/base64.h"
#include "engine/common/convert/link_url.h"
#include "engine/common/convert/xhttp_extra.h"
#include "engine/common/text/quote.h"
#include "engine/log/log.h"
#include "engine/transport/shadowsocks/core/cipher.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace bk::convert {

using V = structure::Value;
using Names = std::map<std::string, int>;

namespace detail {

// Tries the standard alphabet without padding, then with it, and takes the first form that decodes
// completely. Bytes kept from a failed attempt are not returned. Callers use the failure as a test
// for "this is plain text": a link or a user:pass pair contains ':', which is outside the base64
// alphabet.
Result<std::string> tryDecodeBase64(std::string_view bytes) {
  auto raw = Base64Decode(bytes, false, false);
  if (raw.ok) return std::move(raw.bytes);
  auto padded = Base64Decode(bytes, false, true);
  if (padded.ok) return std::move(padded.bytes);
  return Fail("illegal base64 data");
}

// Maps the two characters in which the standard and URL alphabets differ, so that text in either
// alphabet can be decoded with the URL one alone.
std::string urlSafe(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// The map holds, for each base name, how often it was repeated. The first "a" is stored with 0 and
// returned unchanged, the second raises the count to 1 and gives "a-01", the third gives "a-02".
// Each call counts, even if the caller drops the entry afterwards, so calling this earlier or
// later in a handler changes the numbers that later links receive.
std::string uniqueName(Names& names, const std::string& base) {
  auto it = names.find(base);
  if (it == names.end()) {
    names.emplace(base, 0);
    return base;
  }
  ++it->second;
  return fmt::format("{}-{:02d}", base, it->second);
}

}  // namespace detail

// Chooses the padding mode from the length instead of trying both: "YQ==" has 4 characters and is
// read as padded, "YQ" has 2 and is read as unpadded, and both give "a". A length divisible by 4
// that needs no padding, such as "YWJj", fits the padded mode too. Unlike tryDecodeBase64, it also
// accepts the URL alphabet, after the standard one has failed.
Result<std::string> TryDecodeBase64(std::string_view text) {
  const bool padded = text.size() % 4 == 0;
  auto std_form = Base64Decode(text, false, padded);
  if (std_form.ok) return std::move(std_form.bytes);
  auto url_form = Base64Decode(text, true, padded);
  if (url_form.ok) return std::move(url_form.bytes);
  return Fail("invalid base64-encoded string");
}

namespace {

using detail::tryDecodeBase64;
using detail::uniqueName;
using detail::urlSafe;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Cuts at each comma and keeps empty pieces, so "h2,http/1.1" gives two items and an empty string
// gives one empty item. Callers test for empty text first to avoid writing that lone empty item.
V SplitList(const std::string& s) {
  V::List out;
  std::size_t start = 0;
  while (true) {
    const auto comma = s.find(',', start);
    // For the last piece comma is npos, and npos - start is still larger than what remains, so
    // substr clamps it to the end of the string.
    out.emplace_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return V(std::move(out));
}

// Wraps one string as a list of one, for options whose value has to be a list even when the link
// can carry just a single value.
V OneList(std::string s) { return V(V::List{V(std::move(s))}); }

// The return value says whether the text was a recognised spelling, and *out holds the value.
// Mixed case such as "tRUE" is rejected, and on rejection *out is left untouched, so callers must
// initialise it.
bool ParseBoolText(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Missing or unrecognised text counts as false, so a flag such as insecure has to be spelled out
// to take effect.
bool BoolQuery(const std::string& s) {
  bool b = false;
  return ParseBoolText(s, &b) && b;
}

// The whole text must be a number: "2048" gives 2048, while "12ab", an empty string and a value
// beyond 64 bits give nullopt. The leading '+' is removed by hand because std::from_chars accepts
// a minus sign but not a plus sign.
std::optional<int64_t> DecimalInt(const std::string& s) {
  int64_t v = 0;
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// A JSON value taken over into an entry; whole numbers become integers.
V FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return V();
    case nlohmann::json::value_t::boolean: return V(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return V(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so an ordinary port such as 443
      // arrives here and is turned into a signed integer. Values above INT64_MAX stay unsigned, as
      // the cast would change them.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return V(static_cast<int64_t>(u));
      return V(u);
    }
    case nlohmann::json::value_t::number_float: {
      const double d = j.get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d)) && std::abs(d) < 9e18) return V(static_cast<int64_t>(d));
      return V(d);
    }
    case nlohmann::json::value_t::string: return V(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      V::List l;
      for (const auto& e : j) l.push_back(FromJson(e));
      return V(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      V m{V::Map{}};
      for (auto it = j.begin(); it != j.end(); ++it) m.Set(it.key(), FromJson(it.value()));
      return m;
    }
    default: return V();
  }
}

// The line without the user information, for log lines.
std::string RedactedLine(const std::string& line) {
  const auto scheme_end = line.find("://");
  if (scheme_end == std::string::npos) return line;
  const auto at = line.find('@', scheme_end + 3);
  if (at == std::string::npos) return line;
  return line.substr(0, scheme_end + 3) + line.substr(at + 1);
}

// Fills proxy in place from the URL form shared by vless and vmess. A failure can leave it half
// filled, so callers must discard it then. The name is taken before the host and port checks,
// which means that a link rejected there has still used up its number in names.
Status HandleVShareLink(Names& names, const LinkURL& url, const std::string& scheme, V& proxy) {
  const QueryValues query = url.Query();
  proxy.Set("name", V(uniqueName(names, url.fragment)));
  if (url.Hostname().empty()) return Fail("url.Hostname() is empty");
  if (url.Port().empty()) return Fail("url.Port() is empty");
  proxy.Set("type", V(scheme));
  proxy.Set("server", V(url.Hostname()));
  proxy.Set("port", V(url.Port()));
  proxy.Set("uuid", V(url.username));
  proxy.Set("udp", V(true));
  const std::string security = Lower(query.Get("security"));
  // The suffix test accepts "xtls" as well as "tls". The fingerprint, alpn and pcs values are read
  // inside this branch, so a link without one of these security modes gets none of them, not even
  // the "chrome" default.
  if (security.ends_with("tls") || security == "reality") {
    proxy.Set("tls", V(true));
    const std::string fp = query.Get("fp");
    proxy.Set("client-fingerprint", V(fp.empty() ? "chrome" : fp));
    if (const auto alpn = query.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitList(alpn));
    if (const auto pcs = query.Get("pcs"); !pcs.empty()) proxy.Set("fingerprint", V(pcs));
  }
  if (const auto sni = query.Get("sni"); !sni.empty()) proxy.Set("servername", V(sni));
  // The presence of pbk, not the security value, decides whether reality options are written. The
  // short id is stored even when empty, while the mlkem flag is written only if its text parses as
  // a boolean, which keeps "not given" distinct from "false".
  if (const auto pbk = query.Get("pbk"); !pbk.empty()) {
    V reality{V::Map{}};
    reality.Set("public-key", V(pbk));
    reality.Set("short-id", V(query.Get("sid")));
    bool mlkem = false;
    if (const auto t = query.Get("support-x25519mlkem768"); !t.empty() && ParseBoolText(t, &mlkem)) {
      reality.Set("support-x25519mlkem768", V(mlkem));
    }
    proxy.Set("reality-opts", std::move(reality));
  }
  const std::string encoding = query.Get("packetEncoding");
  // Three outcomes: "packet" selects packet-addr, "none" selects neither option, and everything
  // else, including a missing parameter, selects xudp.
  if (encoding == "packet") {
    proxy.Set("packet-addr", V(true));
  } else if (encoding != "none") {
    proxy.Set("xudp", V(true));
  }
  std::string network = Lower(query.Get("type"));
  if (network.empty()) network = "tcp";
  const std::string header_type = Lower(query.Get("headerType"));
  // The link and the entry use "http" for different things. A type of tcp with headerType=http
  // becomes "http", while a type of http becomes "h2". The two tests must stay one if/else chain:
  // as separate ifs, the "http" produced by the first would be turned into "h2" by the second.
  if (network == "tcp" && header_type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  proxy.Set("network", V(network));
  if (network == "h2") {
    V opts{V::Map{}};
    const std::string path = query.Get("path");
    opts.Set("path", V(path.empty() ? "/" : path));
    if (const auto host = query.Get("host"); !host.empty()) opts.Set("host", OneList(host));
    proxy.Set("h2-opts", std::move(opts));
  } else if (network == "grpc") {
    V opts{V::Map{}};
    opts.Set("grpc-service-name", V(query.Get("serviceName")));
    proxy.Set("grpc-opts", std::move(opts));
  } else if (network == "http") {
    V opts{V::Map{}};
    const std::string path = query.Get("path");
    // The http transport takes path and Host as lists, whereas the h2 branch above stores path as
    // a plain string and only host as a list.
    opts.Set("path", OneList(path.empty() ? "/" : path));
    if (const auto method = query.Get("method"); !method.empty()) opts.Set("method", V(method));
    V headers{V::Map{}};
    if (const auto host = query.Get("host"); !host.empty()) headers.Set("Host", OneList(host));
    opts.Set("headers", std::move(headers));
    proxy.Set("http-opts", std::move(opts));
  } else if (network == "xhttp") {
    V opts{V::Map{}};
    for (const char* key : {"path", "host", "mode"}) {
      if (const auto v = query.Get(key); !v.empty()) opts.Set(key, V(v));
    }
    if (const auto extra = query.Get("extra"); !extra.empty()) {
      // The false argument turns parse exceptions off, so malformed JSON yields a discarded value.
      // That, or JSON that is not an object, leaves out the extra settings but keeps the link.
      // ParseXHTTPExtra runs after path, host and mode have been set and works on the same map.
      auto j = nlohmann::json::parse(extra, nullptr, false);
      if (!j.is_discarded() && j.is_object()) ParseXHTTPExtra(j, opts);
    }
    proxy.Set("xhttp-opts", std::move(opts));
  } else if (network == "ws" || network == "httpupgrade") {
    V headers{V::Map{}};
    headers.Set("User-Agent", V(RandUserAgent()));
    headers.Set("Host", V(query.Get("host")));
    V opts{V::Map{}};
    opts.Set("path", V(query.Get("path")));
    opts.Set("headers", std::move(headers));
    // An httpupgrade link is written as network "ws" plus a flag in its options, replacing the
    // value set earlier. The local variable network keeps the original word, which the early-data
    // code below needs to tell the two apart.
    if (network == "httpupgrade") {
      proxy.Set("network", V("ws"));
      opts.Set("v2ray-http-upgrade", V(true));
    }
    // For ws the number becomes the early-data size and a default header name goes with it. For
    // httpupgrade the number must still parse, but its value is not stored; its presence turns on
    // fast open. Text that is not a number fails the whole link.
    if (const auto ed = query.Get("ed"); !ed.empty()) {
      auto n = DecimalInt(ed);
      if (!n) return Failf("bad WebSocket max early data size: strconv.Atoi: parsing {}: invalid syntax", text::Quote(ed));
      if (network == "ws") {
        opts.Set("max-early-data", V(*n));
        opts.Set("early-data-header-name", V("Sec-WebSocket-Protocol"));
      } else {
        opts.Set("v2ray-http-upgrade-fast-open", V(true));
      }
    }
    // Has to come after the ed block so that an explicit header name replaces the default written
    // there.
    if (const auto eh = query.Get("eh"); !eh.empty()) opts.Set("early-data-header-name", V(eh));
    proxy.Set("ws-opts", std::move(opts));
  }
  return Ok();
}

// Handles the vmess form whose body is base64 of a JSON object. Text that doesn't parse, a value
// that isn't an object, or an object without a string "ps" adds nothing to out, and in those cases
// no name is taken either.
void VMessJson(Names& names, const std::string& decoded, std::vector<V>& out) {
  nlohmann::json j;
  try {
    // Only the first JSON value counts; what follows it is ignored.
    std::istringstream in(decoded);
    in >> j;
  } catch (const std::exception&) {
    return;
  }
  if (!j.is_object()) return;
  // Gives a value only for keys that hold a JSON string; a number or null under the key is treated
  // like a missing key.
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Keeps the JSON type, so a port given as 443 stays an integer and one given as "443" stays a
  // string. A missing key gives a null value.
  auto raw = [&](const char* k) -> V {
    auto it = j.find(k);
    return it == j.end() ? V() : FromJson(*it);
  };
  auto ps = str("ps");
  if (!ps) return;
  V proxy{V::Map{}};
  proxy.Set("name", V(uniqueName(names, *ps)));
  proxy.Set("type", V("vmess"));
  proxy.Set("server", raw("add"));
  proxy.Set("port", raw("port"));
  proxy.Set("uuid", raw("id"));
  proxy.Set("alterId", j.contains("aid") ? raw("aid") : V(int64_t{0}));
  proxy.Set("udp", V(true));
  proxy.Set("xudp", V(true));
  proxy.Set("tls", V(false));
  proxy.Set("skip-cert-verify", V(false));
  proxy.Set("cipher", V("auto"));
  if (auto scy = str("scy"); scy && !scy->empty()) proxy.Set("cipher", V(*scy));
  if (auto sni = str("sni"); sni && !sni->empty()) proxy.Set("servername", V(*sni));
  auto net = str("net");
  // The alpn list is read whenever the tls key holds a string, even an empty one, while tls itself
  // is switched on only for text ending in "tls".
  if (auto tls = str("tls")) {
    if (Lower(*tls).ends_with("tls")) proxy.Set("tls", V(true));
    if (auto alpn = str("alpn"); alpn && !alpn->empty()) proxy.Set("alpn", SplitList(*alpn));
  }
  if (net) {
    std::string network = Lower(*net);
    // The "type" key takes precedence here: with "http" in it the network becomes "http" whatever
    // net says, unlike HandleVShareLink, where that applies to tcp alone. Without it, a net of
    // "http" becomes "h2".
    if (str("type") == std::optional<std::string>("http")) {
      network = "http";
    } else if (network == "http") {
      network = "h2";
    }
    proxy.Set("network", V(network));
    const auto host = str("host");
    const auto path = str("path");
    const bool has_host = host && !host->empty();
    const bool has_path = path && !path->empty();
    if (network == "h2") {
      V opts{V::Map{}};
      opts.Set("path", V(has_path ? *path : "/"));
      if (has_host) opts.Set("host", OneList(*host));
      proxy.Set("h2-opts", std::move(opts));
    } else if (network == "grpc") {
      V opts{V::Map{}};
      // The grpc service name travels in the path key. Since raw reads it, a missing path is
      // stored as null and gets no "/" default.
      opts.Set("grpc-service-name", raw("path"));
      proxy.Set("grpc-opts", std::move(opts));
    } else if (network == "http") {
      V opts{V::Map{}};
      opts.Set("path", OneList(has_path ? *path : "/"));
      V headers{V::Map{}};
      if (has_host) headers.Set("Host", OneList(*host));
      opts.Set("headers", std::move(headers));
      proxy.Set("http-opts", std::move(opts));
    } else if (network == "ws" || network == "httpupgrade") {
      V opts{V::Map{}};
      opts.Set("path", V("/"));
      V headers{V::Map{}};
      if (network == "httpupgrade") {
        proxy.Set("network", V("ws"));
        opts.Set("v2ray-http-upgrade", V(true));
      }
      if (has_host) headers.Set("Host", V(*host));
      if (has_path) {
        std::string p = *path;
        // The path may carry early-data settings in its own query.
        const auto q = p.find('?');
        // With path "/ws?ed=2048&x=1" base is "/ws" and raw_query is "ed=2048&x=1". The ws branch
        // stores 2048 as the early-data size, ed is removed from the query, and the path is
        // rebuilt as "/ws?x=1". If ed was the only parameter, the path becomes plain "/ws". When
        // ed is missing or not a number, p keeps the original text, query included.
        const std::string base = q == std::string::npos ? p : p.substr(0, q);
        const std::string raw_query = q == std::string::npos ? "" : p.substr(q + 1);
        bool bad = false;
        QueryValues pq = QueryValues::Parse(raw_query, &bad);
        if (auto ed = DecimalInt(pq.Get("ed")); ed && pq.Has("ed")) {
          if (network == "ws") {
            opts.Set("max-early-data", V(*ed));
            opts.Set("early-data-header-name", V("Sec-WebSocket-Protocol"));
          } else {
            opts.Set("v2ray-http-upgrade-fast-open", V(true));
          }
          pq.Del("ed");
          p = base;
          if (!pq.Empty()) p += "?" + pq.Encode();
        }
        // Runs after the ed block, so that an eh value replaces the default header name. Unlike
        // ed, it is not removed from the path.
        if (const auto eh = pq.Get("eh"); !eh.empty()) opts.Set("early-data-header-name", V(eh));
        opts.Set("path", V(p));
      }
      opts.Set("headers", std::move(headers));
      proxy.Set("ws-opts", std::move(opts));
    }
  }
  out.push_back(std::move(proxy));
}

// Shadowsocks uses this to judge whether a base64 guess produced a real method name. The three
// names for no encryption are accepted directly; for others the test is whether PickCipher can
// build a cipher from the method and password.
bool MethodAccepts(const std::string& method, const std::string& password) {
  if (method == "none" || method == "plain" || method == "dummy") return true;
  return transport::shadowsocks::core::PickCipher(method, {}, password).has_value();
}

// Splits at the first colon only, so a password may contain colons: "m:a:b" gives "m" and "a:b".
// Without a colon the whole text goes to *a and *b becomes empty.
void SplitAtColon(const std::string& s, std::string* a, std::string* b) {
  const auto colon = s.find(':');
  *a = s.substr(0, colon);
  *b = colon == std::string::npos ? "" : s.substr(colon + 1);
}

void Shadowsocks(Names& names, const std::string& line, std::vector<V>& out) {
  auto url = ParseLink(line);
  if (!url) return;
  // Taken from the outer link before a possible re-parse below, because in the older form the name
  // stands outside the base64 text and would be lost once url is replaced.
  const std::string name = uniqueName(names, url->fragment);
  if (url->Port().empty()) {
    // Older form: everything up to the name is base64.
    auto decoded = Base64Decode(url->Hostname(), false, false);
    if (!decoded.ok) return;
    // The decoded text, for example "method:pw@host:8388", gets its scheme back and goes through
    // ParseLink again, so the code below sees the same fields as for the newer form.
    auto again = ParseLink("ss://" + decoded.bytes);
    if (!again) return;
    url = std::move(again);
  }
  std::string cipher, password;
  if (url->password) {
    cipher = url->username;
    password = *url->password;
  } else {
    // Without a separate password the user part is base64 of "method:password". The URL alphabet
    // without padding is tried first, then the standard one with padding. The code goes on with
    // whatever bytes were decoded, complete or not, and the link is dropped only if they contain
    // no colon.
    auto dec = Base64Decode(url->username, true, false);
    if (!dec.ok) dec = Base64Decode(url->username, false, true);
    const auto colon = dec.bytes.find(':');
    if (colon == std::string::npos) return;
    const std::string method = dec.bytes.substr(0, colon);
    const std::string rest = dec.bytes.substr(colon + 1);
    if (MethodAccepts(method, rest)) {
      cipher = method;
      password = rest;
    } else {
      // The method was not accepted, so the user part is decoded once more as standard unpadded
      // base64. This result is split and used without another check.
      auto raw = Base64Decode(url->username, false, false);
      SplitAtColon(raw.bytes, &cipher, &password);
    }
  }
  const QueryValues query = url->Query();
  V proxy{V::Map{}};
  proxy.Set("name", V(name));
  proxy.Set("type", V("ss"));
  proxy.Set("server", V(url->Hostname()));
  proxy.Set("port", V(url->Port()));
  proxy.Set("cipher", V(cipher));
  proxy.Set("password", V(password));
  proxy.Set("udp", V(true));
  if (query.Get("udp-over-tcp") == "true" || query.Get("uot") == "1") proxy.Set("udp-over-tcp", V(true));
  const std::string plugin = query.Get("plugin");
  // Plugin text such as "obfs-local;obfs=http;obfs-host=a" is rewritten as
  // "pluginName=obfs-local&obfs=http&obfs-host=a", which lets the query parser do the splitting. A
  // plugin value without a ';' carries no options and is ignored, as is a plugin whose name
  // matches neither branch.
  if (plugin.find(';') != std::string::npos) {
    std::string form = "pluginName=" + plugin;
    std::replace(form.begin(), form.end(), ';', '&');
    const QueryValues opts = QueryValues::Parse(form);
    const std::string plugin_name = opts.Get("pluginName");
    if (plugin_name.find("obfs") != std::string::npos) {
      V po{V::Map{}};
      po.Set("mode", V(opts.Get("obfs")));
      po.Set("host", V(opts.Get("obfs-host")));
      proxy.Set("plugin", V("obfs"));
      proxy.Set("plugin-opts", std::move(po));
    } else if (plugin_name.find("v2ray-plugin") != std::string::npos) {
      V po{V::Map{}};
      std::string mode = opts.Get("mode");
      if (mode.empty()) mode = opts.Get("obfs");
      std::string host = opts.Get("host");
      if (host.empty()) host = opts.Get("obfs-host");
      po.Set("mode", V(mode));
      po.Set("host", V(host));
      po.Set("path", V(opts.Get("path")));
      // The tls option can stand as a bare word without a value, so it is looked for in the plugin
      // text itself and not among the parsed options.
      po.Set("tls", V(plugin.find("tls") != std::string::npos));
      proxy.Set("plugin", V("v2ray-plugin"));
      proxy.Set("plugin-opts", std::move(po));
    }
  }
  out.push_back(std::move(proxy));
}

// The body is base64 of host:port:protocol:method:obfs:password/?parameters, where the password
// and the parameter values are base64 again. A missing "/?" or a field count other than six drops
// the link, so a host that itself contains colons is not accepted.
void ShadowsocksR(Names& names, const std::string& body, std::vector<V>& out) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return;
  const auto sep = decoded->find("/?");
  if (sep == std::string::npos) return;
  const std::string before = decoded->substr(0, sep);
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto colon = before.find(':', start);
    fields.push_back(before.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (fields.size() != 6) return;
  // A password that can't be decoded becomes empty and the link is kept.
  auto pw = Base64Decode(urlSafe(fields[5]), true, false);
  const std::string password = pw.ok ? pw.bytes : "";
  bool bad = false;
  // urlSafe has to run before the query is parsed, since '+' conventionally stands for a space in
  // a query and would then be lost from the base64 values. It also brings them into the alphabet
  // that dec expects.
  const QueryValues q = QueryValues::Parse(urlSafe(decoded->substr(sep + 2)), &bad);
  if (bad) return;
  // Missing and undecodable parameters both come out as empty text, which leaves the optional
  // fields below unset.
  auto dec = [&](const char* key) {
    auto r = Base64Decode(q.Get(key), true, false);
    return r.ok ? r.bytes : std::string();
  };
  const std::string remarks = dec("remarks");
  const std::string obfs_param = dec("obfsparam");
  const std::string proto_param = dec("protoparam");
  V proxy{V::Map{}};
  proxy.Set("name", V(uniqueName(names, remarks)));
  proxy.Set("type", V("ssr"));
  proxy.Set("server", V(fields[0]));
  proxy.Set("port", V(fields[1]));
  proxy.Set("cipher", V(fields[3]));
  proxy.Set("password", V(password));
  proxy.Set("obfs", V(fields[4]));
  proxy.Set("protocol", V(fields[2]));
  proxy.Set("udp", V(true));
  if (!obfs_param.empty()) proxy.Set("obfs-param", V(obfs_param));
  if (!proto_param.empty()) proxy.Set("protocol-param", V(proto_param));
  out.push_back(std::move(proxy));
}

// The user part of the link is the password. A link without a type parameter gets no network key
// at all, whereas HandleVShareLink would fill in "tcp".
void Trojan(Names& names, const std::string& line, std::vector<V>& out) {
  auto url = ParseLink(line);
  if (!url) return;
  const QueryValues q = url->Query();
  V proxy{V::Map{}};
  proxy.Set("name", V(uniqueName(names, url->fragment)));
  proxy.Set("type", V("trojan"));
  proxy.Set("server", V(url->Hostname()));
  proxy.Set("port", V(url->Port()));
  proxy.Set("password", V(url->username));
  proxy.Set("udp", V(true));
  proxy.Set("skip-cert-verify", V(BoolQuery(q.Get("allowInsecure"))));
  if (const auto sni = q.Get("sni"); !sni.empty()) proxy.Set("sni", V(sni));
  if (const auto alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitList(alpn));
  const std::string network = Lower(q.Get("type"));
  if (!network.empty()) {
    proxy.Set("network", V(network));
    if (network == "grpc") {
      V opts{V::Map{}};
      opts.Set("grpc-service-name", V(q.Get("serviceName")));
      proxy.Set("grpc-opts", std::move(opts));
    } else if (network == "ws" || network == "httpupgrade") {
      V headers{V::Map{}};
      headers.Set("User-Agent", V(RandUserAgent()));
      V opts{V::Map{}};
      opts.Set("path", V(q.Get("path")));
      opts.Set("headers", std::move(headers));
      // As in HandleVShareLink, httpupgrade is written as "ws" plus a flag, so the network value
      // set above has to be overwritten.
      if (network == "httpupgrade") {
        opts.Set("v2ray-http-upgrade", V(true));
        proxy.Set("network", V("ws"));
      }
      proxy.Set("ws-opts", std::move(opts));
    }
  }
  const std::string fp = q.Get("fp");
  // Set for each trojan link, with "chrome" as the default, since no security parameter is
  // consulted here.
  proxy.Set("client-fingerprint", V(fp.empty() ? "chrome" : fp));
  if (const auto pcs = q.Get("pcs"); !pcs.empty()) proxy.Set("fingerprint", V(pcs));
  out.push_back(std::move(proxy));
}

void Tuic(Names& names, const std::string& line, std::vector<V>& out) {
  auto url = ParseLink(line);
  if (!url) return;
  const QueryValues q = url->Query();
  V proxy{V::Map{}};
  proxy.Set("name", V(uniqueName(names, url->fragment)));
  proxy.Set("type", V("tuic"));
  proxy.Set("server", V(url->Hostname()));
  proxy.Set("port", V(url->Port()));
  proxy.Set("udp", V(true));
  // The shape of the user part selects the login style: user:password gives uuid and password, a
  // lone user part gives a token.
  if (url->password) {
    proxy.Set("uuid", V(url->username));
    proxy.Set("password", V(*url->password));
  } else {
    proxy.Set("token", V(url->username));
  }
  if (const auto cc = q.Get("congestion_control"); !cc.empty()) proxy.Set("congestion-controller", V(cc));
  if (const auto alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitList(alpn));
  if (const auto sni = q.Get("sni"); !sni.empty()) proxy.Set("sni", V(sni));
  if (q.Get("disable_sni") == "1") proxy.Set("disable-sni", V(true));
  if (const auto m = q.Get("udp_relay_mode"); !m.empty()) proxy.Set("udp-relay-mode", V(m));
  out.push_back(std::move(proxy));
}

// Several fields here, such as sni, obfs and protocol, are written even when the link lacks them,
// and then hold empty strings. Login data comes from the auth parameter, not from the user part.
void Hysteria(Names& names, const std::string& line, std::vector<V>& out) {
  auto url = ParseLink(line);
  if (!url) return;
  const QueryValues q = url->Query();
  V proxy{V::Map{}};
  proxy.Set("name", V(uniqueName(names, url->fragment)));
  proxy.Set("type", V("hysteria"));
  proxy.Set("server", V(url->Hostname()));
  proxy.Set("port", V(url->Port()));
  proxy.Set("sni", V(q.Get("peer")));
  proxy.Set("obfs", V(q.Get("obfs")));
  if (const auto alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitList(alpn));
  proxy.Set("auth_str", V(q.Get("auth")));
  proxy.Set("protocol", V(q.Get("protocol")));
  // The short names up and down win, with upmbps and downmbps as fallbacks. The text is passed on
  // as written, without adding a unit.
  std::string up = q.Get("up");
  if (up.empty()) up = q.Get("upmbps");
  std::string down = q.Get("down");
  if (down.empty()) down = q.Get("downmbps");
  proxy.Set("up", V(up));
  proxy.Set("down", V(down));
  proxy.Set("skip-cert-verify", V(BoolQuery(q.Get("insecure"))));
  out.push_back(std::move(proxy));
}

}  // namespace

namespace detail {

std::pair<std::string, std::string> splitHysteria2Ports(const std::string& line) {
  const auto sep = line.find("://");
  if (sep == std::string::npos) return {line, ""};
  const std::string scheme = line.substr(0, sep + 3);
  const std::string after = line.substr(sep + 3);
  // Limiting the search to the authority keeps commas, dashes and colons in the path, query or
  // name from being taken for a port list.
  const auto auth_end = after.find_first_of("/?#");
  const std::string authority = after.substr(0, auth_end);
  const std::string tail = auth_end == std::string::npos ? "" : after.substr(auth_end);
  std::string user, host = authority;
  // Searching from the right lets the user part contain '@' itself. The '@' stays at the end of
  // user, so the pieces can simply be joined again at the end.
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    user = authority.substr(0, at + 1);
    host = authority.substr(at + 1);
  }
  // A bracketed IPv6 host is full of colons, so such links are returned as they are, with no port
  // list split off.
  if (host.find(']') != std::string::npos) return {line, ""};
  const auto colon = host.rfind(':');
  if (colon == std::string::npos) return {line, ""};
  const std::string ports = host.substr(colon + 1);
  if (ports.find_first_of(",-") == std::string::npos) return {line, ""};
  const std::string first = ports.substr(0, ports.find_first_of(",-"));
  // A list such as ",443" or "-500" has no first port to put back into the link, so it is left
  // alone.
  if (first.empty()) return {line, ""};
  return {scheme + user + host.substr(0, colon) + ":" + first + tail, ports};
}

}  // namespace detail

namespace {

void Hysteria2(Names& names, const std::string& line, const std::string& scheme, std::vector<V>& out) {
  const bool realm = scheme.ends_with("+realm");
  auto [rewritten, ports] = detail::splitHysteria2Ports(line);
  auto url = ParseLink(rewritten);
  if (!url) return;
  const QueryValues q = url->Query();
  V proxy{V::Map{}};
  proxy.Set("name", V(uniqueName(names, url->fragment)));
  proxy.Set("type", V("hysteria2"));
  proxy.Set("server", V(url->Hostname()));
  const std::string port = url->Port();
  // The default port is a string, like the ports taken from links, so the field keeps one type.
  proxy.Set("port", V(port.empty() ? "443" : port));
  if (!ports.empty()) proxy.Set("ports", V(ports));
  proxy.Set("obfs", V(q.Get("obfs")));
  proxy.Set("obfs-password", V(q.Get("obfs-password")));
  proxy.Set("sni", V(q.Get("sni")));
  proxy.Set("skip-cert-verify", V(BoolQuery(q.Get("insecure"))));
  if (const auto alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitList(alpn));
  proxy.Set("fingerprint", V(q.Get("pinSHA256")));
  proxy.Set("down", V(q.Get("down")));
  proxy.Set("up", V(q.Get("up")));
  // In a realm link the address names a server reached over https, the user part is the token for
  // it and the path, less its leading slash, is the realm id. The proxy password therefore has to
  // come from the auth parameter. In a plain link the whole user part is the password, including
  // anything after a colon.
  if (realm) {
    V opts{V::Map{}};
    opts.Set("enable", V(true));
    opts.Set("server-url", V("https://" + url->host));
    std::string token;
    if (url->has_user) {
      token = url->username;
      if (url->password) token += ":" + *url->password;
    }
    if (!token.empty()) opts.Set("token", V(token));
    std::string id = url->path;
    if (!id.empty() && id[0] == '/') id.erase(0, 1);
    if (!id.empty()) opts.Set("realm-id", V(id));
    // The stun parameter may be repeated, and the values are stored as a list in the order that
    // All returns them.
    const auto stun = q.All("stun");
    if (!stun.empty()) {
      V::List l;
      for (const auto& s : stun) l.emplace_back(s);
      opts.Set("stun-servers", V(std::move(l)));
    }
    proxy.Set("realm-opts", std::move(opts));
    if (const auto auth = q.Get("auth"); !auth.empty()) proxy.Set("password", V(auth));
  } else if (const auto info = url->UserInfoString(); !info.empty()) {
    proxy.Set("password", V(info));
  }
  out.push_back(std::move(proxy));
}

void AnyTLS(Names& names, const std::string& line, std::vector<V>& out) {
  auto url = ParseLink(line);
  if (!url) return;
  const std::string user = url->username;
  // With no separate password, the user part serves as both username and password.
  const std::string password = url->password ? *url->password : user;
  if (url->Hostname().empty() || url->Port().empty()) return;
  const QueryValues q = url->Query();
  // A link without a name is called host:port. The host and port check above runs first, so a
  // rejected link takes no number from names.
  const std::string base = url->fragment.empty() ? url->Hostname() + ":" + url->Port() : url->fragment;
  V proxy{V::Map{}};
  proxy.Set("name", V(uniqueName(names, base)));
  proxy.Set("type", V("anytls"));
  proxy.Set("server", V(url->Hostname()));
  proxy.Set("port", V(url->Port()));
  proxy.Set("username", V(user));
  proxy.Set("password", V(password));
  proxy.Set("sni", V(q.Get("sni")));
  proxy.Set("fingerprint", V(q.Get("hpkp")));
  // Only the exact text "1" turns verification off; "true", which BoolQuery would accept, does not
  // count here.
  proxy.Set("skip-cert-verify", V(q.Get("insecure") == "1"));
  proxy.Set("udp", V(true));
  out.push_back(std::move(proxy));
}

// One link can produce several entries. The query carries repeated port and protocol parameters
// that are paired by position, so port=100&port=200-300&protocol=TCP&protocol=UDP gives
// "base:100/TCP" and "base:200-300/UDP". Unequal counts can't be paired and drop the whole link.
void Mieru(Names& names, const std::string& line, std::vector<V>& out) {
  auto url = ParseLink(line);
  if (!url) return;
  if (url->Hostname().empty()) return;
  const QueryValues q = url->Query();
  std::string base = url->fragment;
  if (base.empty()) base = q.Get("profile");
  if (base.empty()) base = url->Hostname();
  const auto ports = q.All("port");
  const auto protocols = q.All("protocol");
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    V proxy{V::Map{}};
    proxy.Set("name", V(uniqueName(names, fmt::format("{}:{}/{}", base, ports[i], protocols[i]))));
    proxy.Set("type", V("mieru"));
    proxy.Set("server", V(url->Hostname()));
    proxy.Set("transport", V(protocols[i]));
    proxy.Set("udp", V(true));
    proxy.Set("username", V(url->username));
    proxy.Set("password", V(url->password.value_or("")));
    // A range stays text under port-range. A single port is stored as an integer, not as the
    // string that other handlers write, and if it doesn't parse only this pair is skipped, though
    // its name has already been counted.
    if (ports[i].find('-') != std::string::npos) {
      proxy.Set("port-range", V(ports[i]));
    } else {
      auto n = DecimalInt(ports[i]);
      if (!n) continue;
      proxy.Set("port", V(*n));
    }
    for (const char* key : {"multiplexing", "handshake-mode", "traffic-pattern"}) {
      if (const auto v = q.Get(key); !v.empty()) proxy.Set(key, V(v));
    }
    out.push_back(std::move(proxy));
  }
}

void HttpSocks(Names& names, const std::string& line, const std::string& scheme, std::vector<V>& out) {
  auto url = ParseLink(line);
  if (!url) return;
  if (url->Hostname().empty() || url->Port().empty()) return;
  const std::string base = url->fragment.empty() ? url->Hostname() + ":" + url->Port() : url->fragment;
  const std::string name = uniqueName(names, base);
  std::string username, password;
  std::string info = url->UserInfoString();
  if (!info.empty()) {
    // The user part may be base64 of user:pass or the plain text. Plain text with a colon fails to
    // decode and is kept as it is.
    if (auto dec = tryDecodeBase64(info)) info = *dec;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const auto colon = info.find(':', start);
      parts.push_back(info.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // The loop above pushes at least one piece before it can end, so parts[0] exists even when
    // there is no colon.
    username = parts[0];
    if (parts.size() == 2) password = parts[1];
  }
  V proxy{V::Map{}};
  proxy.Set("name", V(name));
  proxy.Set("type", V(scheme == "http" || scheme == "https" ? "http" : "socks5"));
  proxy.Set("server", V(url->Hostname()));
  proxy.Set("port", V(url->Port()));
  proxy.Set("username", V(username));
  proxy.Set("password", V(password));
  proxy.Set("skip-cert-verify", V(false));
  if (scheme == "https") proxy.Set("tls", V(true));
  out.push_back(std::move(proxy));
}

}  // namespace

// Entry point for a whole subscription. Lines without "://", with an unknown scheme or with an
// unusable link are passed over, so a partly valid body still succeeds; an error is returned only
// when nothing was converted. Most handlers receive the full line because they call ParseLink,
// while ssr and the JSON form of vmess need just the text after the scheme.
Result<std::vector<ProxyMapping>> ConvertsV2Ray(std::string_view body) {
  std::string text;
  if (auto decoded = tryDecodeBase64(body)) {
    text = std::move(*decoded);
  } else {
    text = std::string(body);
  }
  Names names;
  std::vector<V> out;
  std::size_t start = 0;
  // The comparison includes equality because the last line sets start to size + 1, which ends the
  // loop. A body ending in a newline gives one more, empty line, which is skipped.
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    const auto sep = line.find("://");
    if (sep == std::string::npos) continue;
    const std::string scheme = Lower(line.substr(0, sep));
    const std::string link_body = line.substr(sep + 3);
    if (scheme == "ss") {
      Shadowsocks(names, line, out);
    } else if (scheme == "ssr") {
      ShadowsocksR(names, link_body, out);
    } else if (scheme == "vless") {
      auto url = ParseLink(line);
      if (!url) continue;
      // A host that is base64 as a whole is replaced by its decoded text. This must happen before
      // HandleVShareLink, which reads the host name and port from url.
      if (auto dec = tryDecodeBase64(url->host)) url->host = *dec;
      V proxy{V::Map{}};
      if (Status st = HandleVShareLink(names, *url, "vless", proxy); !st) {
        log::Warnln("error:{} line:{}", st.error().Message(), RedactedLine(line));
        continue;
      }
      const QueryValues q = url->Query();
      if (const auto flow = q.Get("flow"); !flow.empty()) proxy.Set("flow", V(Lower(flow)));
      if (const auto enc = q.Get("encryption"); !enc.empty()) proxy.Set("encryption", V(enc));
      out.push_back(std::move(proxy));
    } else if (scheme == "vmess") {
      // The body decides which vmess form this is: if it decodes as base64 it is treated as JSON,
      // and there is no return to the URL form even when VMessJson adds nothing.
      if (auto dec = tryDecodeBase64(link_body)) {
        VMessJson(names, *dec, out);
        continue;
      }
      auto url = ParseLink(line);
      if (!url) continue;
      V proxy{V::Map{}};
      if (Status st = HandleVShareLink(names, *url, "vmess", proxy); !st) {
        log::Warnln("error:{} line:{}", st.error().Message(), RedactedLine(line));
        continue;
      }
      // The URL form has no alterId parameter, so the 0 that VMessJson uses as its default is
      // written here as well.
      proxy.Set("alterId", V(int64_t{0}));
      const std::string enc = url->Query().Get("encryption");
      proxy.Set("cipher", V(enc.empty() ? "auto" : enc));
      out.push_back(std::move(proxy));
    } else if (scheme == "trojan") {
      Trojan(names, line, out);
    } else if (scheme == "tuic") {
      Tuic(names, line, out);
    } else if (scheme == "hysteria") {
      Hysteria(names, line, out);
    } else if (scheme == "hysteria2" || scheme == "hy2" || scheme == "hysteria2+realm" || scheme == "hy2+realm") {
      Hysteria2(names, line, scheme, out);
    } else if (scheme == "anytls") {
      AnyTLS(names, line, out);
    } else if (scheme == "mierus") {
      Mieru(names, line, out);
    } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
               scheme == "socks5h") {
      HttpSocks(names, line, scheme, out);
    }
  }
  if (out.empty()) return Fail("convert v2ray subscribe error: format invalid");
  return out;
}

}  // namespace bk::convert
