/*
 * Turns a JSON object into dashed option keys on an existing Value map. ParseXHTTPExtra is the
 * entry point; it reads fields through small typed getters that give nothing for a missing or
 * mistyped field, so the matching key is simply not set. Nested objects go through Reuse, Download
 * and FromJson, which build separate values for the caller to attach. A mistyped field neither
 * stops the translation nor gets reported.
 */
#include "engine/common/convert/xhttp_extra.h"

#include <fmt/format.h>

#include <cmath>

namespace bk::convert {
namespace {

using V = structure::Value;
using J = nlohmann::json;

// The result points into o, so it is valid only while o lives unchanged. On a JSON value that is
// not an object, find yields end() and the result is null.
const J* Field(const J& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// An empty string counts as absent, which lets callers fall through to another field name.
std::optional<std::string> NonEmptyText(const J& o, const char* key) {
  const J* f = Field(o, key);
  if (f == nullptr || !f->is_string()) return std::nullopt;
  std::string s = f->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// Truncates towards zero: 1.9 gives 1 and -1.9 gives -1. A numeric string such as "5" is not
// converted, while 0 is a real result and callers do write it.
std::optional<int64_t> Number(const J& o, const char* key) {
  const J* f = Field(o, key);
  if (f == nullptr || !f->is_number()) return std::nullopt;
  return static_cast<int64_t>(std::trunc(f->get<double>()));
}

bool NonEmptyObject(const J& o, const char* key) {
  const J* f = Field(o, key);
  return f != nullptr && f->is_object() && !f->empty();
}

V FromJson(const J& j) {
  switch (j.type()) {
    case J::value_t::boolean: return V(j.get<bool>());
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: {
      const double d = j.get<double>();
      // Whole numbers become integers, so 3.0 turns into 3 while 3.5 stays a double. The 9e18
      // limit lies below the int64_t maximum of about 9.22e18, which keeps the cast in range.
      if (d == std::trunc(d) && std::abs(d) < 9e18) return V(static_cast<int64_t>(d));
      return V(d);
    }
    case J::value_t::string: return V(j.get<std::string>());
    case J::value_t::array: {
      V::List l;
      for (const auto& e : j) l.push_back(FromJson(e));
      return V(std::move(l));
    }
    case J::value_t::object: {
      V m{V::Map{}};
      for (auto it = j.begin(); it != j.end(); ++it) m.Set(it.key(), FromJson(it.value()));
      return m;
    }
    // JSON null ends up here and becomes a default-constructed value.
    default: return V();
  }
}

// Limits passed to text_or_number are stored as text in either input form: the number 16 becomes
// "16", and a string such as "16-32" passes unchanged. The result can be an empty map, which both
// callers test for before attaching it.
V Reuse(const J& x) {
  V out{V::Map{}};
  auto text_or_number = [&](const char* field, const char* key) {
    if (auto n = Number(x, field)) {
      out.Set(key, V(fmt::format("{}", *n)));
    } else if (auto t = NonEmptyText(x, field)) {
      out.Set(key, V(*t));
    }
  };
  text_or_number("maxConnections", "max-connections");
  text_or_number("maxConcurrency", "max-concurrency");
  text_or_number("cMaxReuseTimes", "c-max-reuse-times");
  text_or_number("hMaxRequestTimes", "h-max-request-times");
  text_or_number("hMaxReusableSecs", "h-max-reusable-secs");
  // Unlike the fields above, this one stays an integer, and a string is ignored.
  if (auto n = Number(x, "hKeepAlivePeriod")) out.Set("h-keep-alive-period", V(*n));
  return out;
}

V Download(const J& d) {
  V out{V::Map{}};
  if (auto a = NonEmptyText(d, "address")) out.Set("server", V(*a));
  if (auto p = Number(d, "port")) out.Set("port", V(*p));
  const J* sec = Field(d, "security");
  std::string security;
  if (sec != nullptr && sec->is_string()) {
    security = sec->get<std::string>();
    // Lowercasing lets "TLS" match below. The unsigned char cast is needed because tolower is
    // undefined for negative char values.
    for (auto& c : security) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Either mode turns tls on, even when no settings object follows. A reality entry takes its
  // server name, fingerprint and ALPN from tlsSettings as well, and then adds its own keys.
  if (security == "tls" || security == "reality") {
    out.Set("tls", V(true));
    if (const J* tls = Field(d, "tlsSettings"); tls != nullptr && tls->is_object()) {
      if (auto sn = NonEmptyText(*tls, "serverName")) out.Set("servername", V(*sn));
      if (auto fp = NonEmptyText(*tls, "fingerprint")) out.Set("client-fingerprint", V(*fp));
      if (const J* alpn = Field(*tls, "alpn"); alpn != nullptr && alpn->is_array()) {
        V::List l;
        for (const auto& e : *alpn) {
          if (e.is_string()) l.emplace_back(e.get<std::string>());
        }
        if (!l.empty()) out.Set("alpn", V(std::move(l)));
      }
      // Only an explicit true is written, so false and absent look the same in the result.
      if (const J* ai = Field(*tls, "allowInsecure"); ai != nullptr && ai->is_boolean() && ai->get<bool>()) {
        out.Set("skip-cert-verify", V(true));
      }
    }
    if (security == "reality") {
      if (const J* r = Field(d, "realitySettings"); r != nullptr && r->is_object()) {
        V ro{V::Map{}};
        if (auto pk = NonEmptyText(*r, "publicKey")) ro.Set("public-key", V(*pk));
        if (auto sid = NonEmptyText(*r, "shortId")) ro.Set("short-id", V(*sid));
        if (!ro.AsMap().empty()) out.Set("reality-opts", std::move(ro));
      }
    }
  }
  if (const J* xs = Field(d, "xhttpSettings"); xs != nullptr && xs->is_object()) {
    if (auto p = NonEmptyText(*xs, "path")) out.Set("path", V(*p));
    if (auto h = NonEmptyText(*xs, "host")) out.Set("host", V(*h));
    if (NonEmptyObject(*xs, "headers")) out.Set("headers", FromJson(*Field(*xs, "headers")));
    if (const J* ex = Field(*xs, "extra"); ex != nullptr && ex->is_object()) {
      if (NonEmptyObject(*ex, "xmux")) {
        V r = Reuse(*Field(*ex, "xmux"));
        if (!r.AsMap().empty()) out.Set("reuse-settings", std::move(r));
      }
    }
  }
  return out;
}

}  // namespace

void ParseXHTTPExtra(const J& e, V& opts) {
  if (NonEmptyObject(e, "headers")) opts.Set("headers", FromJson(*Field(e, "headers")));
  if (const J* f = Field(e, "noGRPCHeader"); f != nullptr && f->is_boolean() && f->get<bool>()) {
    opts.Set("no-grpc-header", V(true));
  }
  if (auto t = NonEmptyText(e, "xPaddingBytes")) opts.Set("x-padding-bytes", V(*t));
  // Here false is written too, unlike noGRPCHeader above, so an explicit false stays distinct from
  // an absent field.
  if (const J* f = Field(e, "xPaddingObfsMode"); f != nullptr && f->is_boolean()) {
    opts.Set("x-padding-obfs-mode", V(f->get<bool>()));
  }
  auto text = [&](const char* field, const char* key) {
    if (auto t = NonEmptyText(e, field)) opts.Set(key, V(*t));
  };
  text("xPaddingKey", "x-padding-key");
  text("xPaddingHeader", "x-padding-header");
  text("xPaddingPlacement", "x-padding-placement");
  text("xPaddingMethod", "x-padding-method");
  text("uplinkHTTPMethod", "uplink-http-method");
  // The sessionID spelling wins; the other name is read only when the first is absent, empty or
  // not a string. The session key below follows the same rule.
  if (auto t = NonEmptyText(e, "sessionIDPlacement")) {
    opts.Set("session-placement", V(*t));
  } else {
    text("sessionPlacement", "session-placement");
  }
  if (auto t = NonEmptyText(e, "sessionIDKey")) {
    opts.Set("session-key", V(*t));
  } else {
    text("sessionKey", "session-key");
  }
  text("sessionIDTable", "session-table");
  // Text is taken as it is and a number is formatted, so 16 and "16" both store "16".
  if (auto t = NonEmptyText(e, "sessionIDLength")) {
    opts.Set("session-length", V(*t));
  } else if (auto n = Number(e, "sessionIDLength")) {
    opts.Set("session-length", V(fmt::format("{}", *n)));
  }
  text("seqPlacement", "seq-placement");
  text("seqKey", "seq-key");
  text("uplinkDataPlacement", "uplink-data-placement");
  text("uplinkDataKey", "uplink-data-key");
  if (auto n = Number(e, "uplinkChunkSize")) opts.Set("uplink-chunk-size", V(*n));
  if (auto n = Number(e, "scMaxEachPostBytes")) opts.Set("sc-max-each-post-bytes", V(*n));
  if (auto n = Number(e, "scMinPostsIntervalMs")) opts.Set("sc-min-posts-interval-ms", V(*n));
  if (NonEmptyObject(e, "xmux")) {
    V r = Reuse(*Field(e, "xmux"));
    if (!r.AsMap().empty()) opts.Set("reuse-settings", std::move(r));
  }
  if (const J* d = Field(e, "downloadSettings"); d != nullptr && d->is_object()) {
    V dl = Download(*d);
    // An empty map is dropped, so the key is present only if at least one setting was recognised.
    if (!dl.AsMap().empty()) opts.Set("download-settings", std::move(dl));
  }
}

}  // namespace bk::convert
