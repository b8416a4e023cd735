#include "engine/listener/parse.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace bk::listener {
namespace {

constexpr std::array<std::string_view, 20> kKinds = {
    "http",   "socks",   "mixed",  "redir",  "tproxy",    "tunnel",     "tun",         "tuic",       "mieru",
    "vless",  "vmess",   "snell",  "trojan", "anytls",    "sudoku",     "hysteria2",   "shadowquic", "shadowsocks",
    "trusttunnel", "hysteria2-realm",
};

}  // namespace

Result<constant::InboundListenerPtr> ParseListener(const structure::Value& entry) {
  const structure::Value* type = entry.IsMap() ? entry.Find("type") : nullptr;
  if (!type || !type->IsString()) return Fail("missing type");
  const auto& kind = type->AsString();
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) {
    return Fail(Error::Format("unsupport proxy type: {}", kind));
  }
  // The named inbounds of every kind come with their own issue; until then
  // an entry is refused clearly instead of being dropped.
  return Fail(Error::Format("unsupported: {} inbound is not available yet", kind));
}

}  // namespace bk::listener
