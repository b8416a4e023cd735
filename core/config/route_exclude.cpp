/*
 * Rewrites a raw record in place so that a profile cannot open services of its own, and derives
 * the file names of downloaded providers. restrictProfileServices and patchTunRouteExclude decide
 * by fields of the same record (allow_lan, auto_redirect, routing_mark), so those need their final
 * values before the calls. patchProviderPaths works on one provider map at a time and takes each
 * path from providerFilePath, which hashes the URL.
 */
#include "core/config/route_exclude.h"

#include "engine/common/net/addr.h"

#include <openssl/evp.h>

#include <filesystem>

namespace bk::core::config {
namespace {

using structure::Value;

// Hashes in one call and writes two digits per byte, high half first: the byte 0x3f gives "3f".
// The buffer has the largest digest size, so the same code serves both algorithms.
std::string DigestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    s.push_back(kHex[out[i] >> 4]);
    s.push_back(kHex[out[i] & 15]);
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so plain char has to pass through unsigned char
    // first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string Md5Hex(std::string_view data) { return DigestHex(EVP_md5(), data); }
std::string Sha256Hex(std::string_view data) { return DigestHex(EVP_sha256(), data); }

std::string loopbackAddress(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!net::ParsePort(port)) return std::string(addr);
  bool v6 = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    v6 = true;
  } else if (host.find(':') != std::string_view::npos) {
    return std::string(addr);  // a bare IPv6 address is not host:port
  }
  return std::string(v6 ? "[::1]:" : "127.0.0.1:") + std::string(port);
}

void restrictProfileServices(::bk::config::RawConfig& raw, const ::bk::config::RawConfig& defaults) {
  raw.external_controller_pipe.clear();
  raw.external_controller_unix.clear();
  raw.external_controller_tls.clear();
  raw.external_doh_server.clear();
  raw.ss_config.clear();
  raw.vmess_config.clear();
  raw.tuic_server = defaults.tuic_server;

  std::vector<::bk::config::OptionMap> kept;
  kept.reserve(raw.listeners.size());
  // Listeners of type tun are dropped in whatever letter case; the other maps are bound to
  // loopback unless allow_lan is set. Entries that are not maps pass through as they are. Each
  // kept entry is moved out, so raw.listeners is unusable until kept replaces it.
  for (auto& entry : raw.listeners) {
    if (entry.IsMap()) {
      const Value* type = entry.Find("type");
      if (type && type->IsString() && EqualFold(type->AsString(), "tun")) continue;
      if (!raw.allow_lan) entry.Set("listen", Value("127.0.0.1"));
    }
    kept.push_back(std::move(entry));
  }
  raw.listeners = std::move(kept);

  if (!raw.allow_lan) {
    for (auto& t : raw.tunnels) t.address = loopbackAddress(t.address);
  }
}

void patchTunRouteExclude(::bk::config::RawConfig& raw) {
  auto& tun = raw.tun;
  // The addresses stay where they are unless auto-redirect is on, no routing mark is set and there
  // is something to move.
  if (!tun.auto_redirect || raw.routing_mark != 0 || tun.route_exclude_address.empty()) return;
  Value::List payload;
  payload.reserve(tun.route_exclude_address.size());
  for (const auto& p : tun.route_exclude_address) payload.emplace_back(p.String());
  Value set = Value(Value::Map{});
  set.Set("type", Value("inline"));
  set.Set("behavior", Value("ipcidr"));
  set.Set("payload", Value(std::move(payload)));
  // A provider the profile defined under this same name is replaced.
  raw.rule_providers.insert_or_assign(std::string(kRouteExcludeSet), std::move(set));
  tun.route_exclude_address_set.emplace_back(kRouteExcludeSet);
  // The prefixes now live in the rule set alone. The empty list also makes a second call return
  // early instead of adding the set twice.
  tun.route_exclude_address.clear();
}

// The file name is 32 hexadecimal digits, so no character of the URL reaches the path, and equal
// URLs share one file within a directory. Keep sub relative: appending an absolute path discards
// what came before it.
std::string providerFilePath(std::string_view dir, std::string_view sub, std::string_view url) {
  std::filesystem::path p;
  for (std::string_view part : {dir, sub}) {
    if (!part.empty()) p /= std::string(part);
  }
  p /= Md5Hex(url);
  return p.lexically_normal().string();
}

void patchProviderPaths(std::map<std::string, ::bk::config::OptionMap>& providers, std::string_view dir,
                        std::string_view sub) {
  for (auto& [name, entry] : providers) {
    if (!entry.IsMap()) continue;
    const Value* type = entry.Find("type");
    const Value* url = entry.Find("url");
    // The type must be exactly "http" and the URL a string. For such entries a path given by the
    // profile is overwritten; others keep theirs.
    if (!type || !type->IsString() || type->AsString() != "http" || !url || !url->IsString()) continue;
    std::string path = providerFilePath(dir, sub, url->AsString());
    entry.Set("path", Value(std::move(path)));
  }
}

}  // namespace bk::core::config
