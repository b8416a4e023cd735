/*
 * Turns one configuration entry into an inbound object: the type is checked first, then the entry
 * is decoded into that kind's option record and given to its constructor. A failure at any step is
 * returned as an error.
 */
#include "engine/listener/parse.h"

#include "engine/listener/inbound/generic.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace bk::listener {
namespace {

// Separates a known kind that cannot be built from an unknown word. The size must match the list:
// spare elements would be empty names and match an empty type.
constexpr std::array<std::string_view, 20> kKinds = {
    "http",   "socks",   "mixed",  "redir",  "tproxy",    "tunnel",     "tun",         "tuic",       "mieru",
    "vless",  "vmess",   "snell",  "trojan", "anytls",    "sudoku",     "hysteria2",   "shadowquic", "shadowsocks",
    "trusttunnel", "hysteria2-realm",
};

// Decodes over the option passed in, so keys absent from the entry keep its defaults. The decoder
// is built once per option type.
template <class T>
Result<T> DecodeOption(const structure::Value& entry, T option) {
  static const structure::Decoder decoder(
      {.Tag = "inbound", .Weak = true, .Normalizer = &structure::DefaultKeyNormalizer()});
  BK_CHECK(decoder.Decode(entry, &option));
  return option;
}

}  // namespace

Result<constant::InboundListenerPtr> ParseListener(const structure::Value& entry) {
  // Looked up before decoding, so the key must be exactly "type"; the decoder's key normalizer
  // does not apply yet.
  const structure::Value* type = entry.IsMap() ? entry.Find("type") : nullptr;
  if (!type || !type->IsString()) return Fail("missing type");
  const auto& kind = type->AsString();
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) {
    return Fail(Error::Format("unsupport proxy type: {}", kind));
  }
  if (kind == "http") {
    BK_TRY(auto o, DecodeOption(entry, inbound::HTTPOption{}));
    return inbound::NewHTTP(std::move(o));
  }
  // Both kinds share one option record and differ only in the constructor.
  if (kind == "socks" || kind == "mixed") {
    BK_TRY(auto o, DecodeOption(entry, inbound::SocksOption{}));
    return kind == "socks" ? inbound::NewSocks(std::move(o)) : inbound::NewMixed(std::move(o));
  }
  if (kind == "redir") {
    BK_TRY(auto o, DecodeOption(entry, inbound::RedirOption{}));
    return inbound::NewRedir(std::move(o));
  }
  if (kind == "tproxy") {
    BK_TRY(auto o, DecodeOption(entry, inbound::TProxyOption{}));
    return inbound::NewTProxy(std::move(o));
  }
  if (kind == "tunnel") {
    BK_TRY(auto o, DecodeOption(entry, inbound::TunnelOption{}));
    return inbound::NewTunnel(std::move(o));
  }
  // The other kinds come with their own servers; until then an entry is
  // refused clearly instead of being dropped.
  return Fail(Error::Format("unsupported: {} inbound is not available yet", kind));
}

}  // namespace bk::listener
