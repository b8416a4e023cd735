/*
 * Decodes ECHConfigList bytes and "ECH KEYS" PEM text and feeds them to client and server
 * configurations. For a client, ClientHandle stores the fetched list unparsed, and PickConfig
 * parses such a list and keeps one configuration with one suite. For a server, LoadECHKey turns
 * text or a file into EchKey pairs and installs a function that hands out copies. With a file,
 * that function and the watcher share a KeyHolder whose lock guards the keys.
 */
#include "engine/transport/tls/ech.h"

#include "engine/common/async/runtime.h"
#include "engine/common/fswatch/file_watcher.h"
#include "engine/constant/path.h"
#include "engine/transport/tls/client.h"
#include "engine/transport/tls/options.h"
#include "engine/transport/tls/server.h"
#include "engine/transport/tls/wire.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>

namespace bk::tls::ech {

namespace {

std::unexpected<Error> Malformed(std::string field) {
  return Fail(Error(std::make_shared<const EchConfigErr>(std::move(field))));
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds the keys of a watched file; the watcher only reaches it weakly.
struct KeyHolder {
  std::shared_mutex mu;
  std::vector<EchKey> keys;
  std::string path;
  std::shared_ptr<fswatch::FileWatcher> watcher;

  // Runs when the last reference to the holder goes, so the watch ends with the installed
  // function; watcher is null if it could not be started.
  ~KeyHolder() {
    if (watcher) watcher->Close();
  }
  // Replaces the keys only when the whole file reads and parses, so a half-written file leaves the
  // previous keys in use.
  void Reload() {
    std::unique_lock lock(mu);
    auto text = ReadFile(path);
    if (!text) return;
    auto fresh = ParseECHKeysPem(*text);
    if (fresh) keys = std::move(*fresh);
  }
};

}  // namespace

Result<ParsedECHConfig> ParseECHConfig(ByteView b) {
  Reader r(b);
  ParsedECHConfig out;
  ECHConfig& c = out.config;
  if (!r.U16(c.Version)) return Malformed("version");
  if (!r.U16(c.Length)) return Malformed("length");
  // The contents and the 4-byte header must fit in b: with Length 64 and 6 bytes in all, 6 < 68
  // fails. The raw copy below relies on this.
  if (b.size() < 4 + size_t(c.Length)) return Malformed("length");
  c.raw.assign(b.begin(), b.begin() + 4 + c.Length);
  if (c.Version != kVersion) {
    // Another version has a layout not known here, so decoding stops once raw is set and the
    // caller steps over it.
    out.skipped = true;
    return out;
  }
  // The fields are read on from the header; the declared length only fixes
  // the raw bytes and where the next configuration starts.
  ByteView v;
  if (!r.U8(c.ConfigID)) return Malformed("config_id");
  if (!r.U16(c.KemID)) return Malformed("kem_id");
  if (!r.Prefixed(2, v)) return Malformed("public_key");
  c.PublicKey.assign(v.begin(), v.end());
  Reader suites(ByteView{});
  if (!r.Prefixed(2, suites)) return Malformed("cipher_suites");
  // A suite takes 4 bytes, so a block of another size fails on the id that is cut: 3 bytes give a
  // KDF id, then an aead_id error.
  while (!suites.Empty()) {
    ECHCipher s;
    if (!suites.U16(s.KDFID)) return Malformed("cipher_suites kdf_id");
    if (!suites.U16(s.AEADID)) return Malformed("cipher_suites aead_id");
    c.SymmetricCipherSuite.push_back(s);
  }
  if (!r.U8(c.MaxNameLength)) return Malformed("maximum_name_length");
  if (!r.Prefixed(1, v)) return Malformed("public_name");
  c.PublicName.assign(v.begin(), v.end());
  Reader exts(ByteView{});
  if (!r.Prefixed(2, exts)) return Malformed("extensions");
  while (!exts.Empty()) {
    ECHExtension e;
    if (!exts.U16(e.Type)) return Malformed("extensions type");
    if (!exts.Prefixed(2, v)) return Malformed("extensions data");
    e.Data.assign(v.begin(), v.end());
    c.Extensions.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(ByteView b) {
  if (b.size() < 2 || size_t((b[0] << 8) | b[1]) != b.size() - 2) return Fail("tls: malformed ECHConfigList");
  std::vector<ECHConfig> out;
  ByteView rest = b.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return Malformed("");
    // Peeks at the length after the 2-byte version. ParseECHConfig fails if it reaches past rest,
    // so the subspan below stays in range, for skipped versions too.
    size_t len = size_t((rest[2] << 8) | rest[3]);
    BK_TRY(auto one, ParseECHConfig(rest));
    if (!one.skipped) out.push_back(std::move(one.config));
    rest = rest.subspan(4 + len);
  }
  return out;
}

Result<std::vector<EchKey>> UnmarshalECHKeys(ByteView b) {
  Reader r(b);
  std::vector<EchKey> keys;
  while (!r.Empty()) {
    ByteView k, c;
    if (!r.Prefixed(2, k)) return Fail("error parsing private key");
    if (!r.Prefixed(2, c)) return Fail("error parsing config");
    // The wire order is private key, then config, the reverse of the EchKey members. The config is
    // not parsed here; OpenOffer does that and passes over one it cannot use.
    keys.push_back({Bytes(c.begin(), c.end()), Bytes(k.begin(), k.end()), false});
  }
  if (keys.empty()) return Fail("empty ECH keys");
  return keys;
}

Result<std::vector<EchKey>> ParseECHKeysPem(std::string_view pem) {
  auto bad = [] { return Fail("invalid ECH keys pem"); };
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return bad();
  size_t typeAt = begin + 11;
  size_t typeEnd = pem.find("-----", typeAt);
  size_t lineEnd = pem.find('\n', typeAt);
  if (typeEnd == std::string_view::npos || lineEnd == std::string_view::npos || typeEnd > lineEnd) return bad();
  std::string_view type = pem.substr(typeAt, typeEnd - typeAt);
  if (type != "ECH KEYS") return bad();
  std::string endLine = "-----END ECH KEYS-----";
  size_t endAt = pem.find(endLine, lineEnd);
  if (endAt == std::string_view::npos) return bad();
  std::string b64;
  for (char ch : pem.substr(lineEnd + 1, endAt - lineEnd - 1))
    if (!std::isspace(static_cast<unsigned char>(ch))) b64.push_back(ch);
  auto body = DecodeStdBase64(b64);
  if (!body) return bad();
  // Anything but white space after the block is a second block or garbage.
  for (char ch : pem.substr(endAt + endLine.size()))
    if (!std::isspace(static_cast<unsigned char>(ch))) return bad();
  auto keys = UnmarshalECHKeys(*body);
  if (!keys) return Fail(Error::Wrap("parse ECH keys", keys.error()));
  return keys;
}

Status LoadECHKey(const std::string& key, ServerConfig& cfg) {
  if (key.empty()) return Ok();
  // PEM is tried first and a path only if that fails. The format error is kept so that a double
  // failure can report both reasons.
  auto inlineKeys = ParseECHKeysPem(key);
  if (inlineKeys) {
    auto keys = std::make_shared<const std::vector<EchKey>>(std::move(*inlineKeys));
    cfg.GetEncryptedClientHelloKeys = [keys] { return *keys; };
    return Ok();
  }
  const auto& p = constant::Path();
  std::string path = p.Resolve(key);
  Result<std::vector<EchKey>> loaded = Fail("");
  if (!p.IsSafePath(path)) {
    loaded = Fail(p.ErrNotSafePath(path));
  } else {
    auto text = ReadFile(path);
    loaded = text ? ParseECHKeysPem(*text) : Result<std::vector<EchKey>>(Fail(text.error()));
  }
  if (!loaded)
    return Failf("parse ECH keys failed, maybe format error:{}, or path error: {}", inlineKeys.error().Message(),
                 loaded.error().Message());
  auto holder = std::make_shared<KeyHolder>();
  holder->keys = std::move(*loaded);
  holder->path = path;
  // The holder owns the watcher, so a strong reference in the callback would form a cycle and keep
  // both alive.
  std::weak_ptr<KeyHolder> weak = holder;
  auto w = fswatch::FileWatcher::New(path, [weak] {
    if (auto h = weak.lock()) h->Reload();
  });
  // If the watcher cannot start, the keys just loaded are still served but are not reloaded.
  if (w && (*w)->Start(async::Runtime::Default().NextExecutor())) holder->watcher = std::move(*w);
  // Copies under the shared lock, so a caller can go on using its keys while Reload swaps the
  // vector.
  cfg.GetEncryptedClientHelloKeys = [holder] {
    std::shared_lock lock(holder->mu);
    return holder->keys;
  };
  return Ok();
}

Status Config::ClientHandle(ContextPtr ctx, tls::Config& cfg) const {
  if (!GetEncryptedClientHelloConfigList) return Ok();
  // cfg.ServerName must be set before this call. On an error cfg keeps the list it had.
  auto list = GetEncryptedClientHelloConfigList(std::move(ctx), cfg.ServerName);
  if (!list) return Fail(Error::Wrap("resolve ECH config error", list.error()));
  // Also an empty list: the handshake then sends no ECH.
  cfg.EncryptedClientHelloConfigList = std::move(*list);
  return Ok();
}

Result<ECHConfig> PickConfig(ByteView list) {
  BK_TRY(auto configs, ParseECHConfigList(list));
  for (auto& c : configs) {
    if (c.KemID != kKemX25519HkdfSha256 || c.PublicKey.size() != 32) continue;
    bool mandatory = false;
    // The high bit marks an extension that a client must understand to use the configuration. None
    // is understood here, so a type such as 0x8001 rules the configuration out.
    for (auto& e : c.Extensions) mandatory = mandatory || (e.Type & 0x8000);
    if (mandatory) continue;
    for (auto& s : c.SymmetricCipherSuite)
      if (s.KDFID == 1 && s.AEADID >= 1 && s.AEADID <= 3) {
        // Leaves only the chosen suite, which MakeOffer takes with front(). The configuration's
        // order decides: (1,1) before (1,3) gives (1,1). The loop must end here, because the
        // assignment replaces the vector it walks.
        c.SymmetricCipherSuite = {s};
        return c;
      }
  }
  return Fail("tls: EncryptedClientHelloConfigList contains no valid configs");
}

}  // namespace bk::tls::ech
