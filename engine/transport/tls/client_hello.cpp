/*
 * Turns a ClientHelloSpec into a TLS ClientHello message and parses such a message back.
 * BuildClientHello draws the random values and key pairs, encodes the extensions and, if the spec
 * asks, shuffles them, which leaves a ClientHelloState. SetAlpn and RemoveGroup can then edit that
 * state before Marshal writes it out. Marshal draws nothing new, so repeated calls on an unchanged
 * state give the same bytes. The private keys stay in keyShares and have to match the key_share
 * extension, which is why RemoveGroup changes both. ParseClientHello works from the bytes alone.
 */
#include "engine/transport/tls/client_hello.h"

#include "engine/common/net/addr.h"
#include "engine/transport/tls/wire.h"

#include <algorithm>
#include <random>

namespace bk::tls {

namespace {

// Doubles one byte whose low nibble is 0xa, which yields the sixteen reserved GREASE values. For r
// = 0x3c, b is 0x3a and the result 0x3a3a.
uint16_t GreaseValue(uint8_t r) {
  uint16_t b = uint16_t((r & 0xf0) | 0x0a);
  return uint16_t((b << 8) | b);
}

// width is the size in bytes of the length prefix, which counts bytes and not entries: three
// values give a length of 6. A one-byte prefix has room for at most 127 values.
Bytes U16List(const std::vector<uint16_t>& v, int width) {
  Writer w;
  auto at = w.Begin(width);
  for (auto x : v) w.U16(x);
  w.End(at);
  return std::move(w.Out());
}

bool IsIpLiteral(const std::string& s) { return net::IpAddr::Parse(s).has_value(); }

}  // namespace

// Nests one-byte length prefixes inside a two-byte one. For h2 and http/1.1 the inner entries take
// 3 and 9 bytes, so the outer length is 12 and the result 14 bytes. A name must fit its one-byte
// length, so 255 bytes at most.
Bytes EncodeAlpn(const std::vector<std::string>& protos) {
  Writer w;
  auto at = w.Begin(2);
  for (auto& p : protos) {
    auto a = w.Begin(1);
    w.Raw(p);
    w.End(a);
  }
  w.End(at);
  return std::move(w.Out());
}

// The outer length must cover the data exactly, and an empty name is an error. An empty list is
// accepted and gives an empty vector.
Result<std::vector<std::string>> DecodeAlpn(ByteView data) {
  Reader r(data), list(ByteView{});
  if (!r.Prefixed(2, list) || !r.Empty()) return Fail("tls: bad alpn extension");
  std::vector<std::string> out;
  while (!list.Empty()) {
    ByteView p;
    if (!list.Prefixed(1, p) || p.empty()) return Fail("tls: bad alpn extension");
    out.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  }
  return out;
}

// The pointer refers into the extensions vector, so appending or removing an extension can
// invalidate it.
Extension* ClientHelloState::Find(uint16_t type) {
  for (auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

void ClientHelloState::SetAlpn(const std::vector<std::string>& protos) {
  if (auto* e = Find(ext::kAlpn)) {
    e->data = EncodeAlpn(protos);
    return;
  }
  extensions.push_back({ext::kAlpn, EncodeAlpn(protos)});
}

// Rewrites both lists from their encoded bytes, since the state keeps no decoded form of them. An
// extension whose outer list can't be read is left as it is. If the group isn't present,
// well-formed lists are encoded again to the same bytes.
void ClientHelloState::RemoveGroup(uint16_t group) {
  for (auto& e : extensions) {
    if (e.type == ext::kSupportedGroups) {
      Reader r(e.data), list(ByteView{});
      if (!r.Prefixed(2, list)) continue;
      std::vector<uint16_t> keep;
      uint16_t g;
      while (list.U16(g))
        if (g != group) keep.push_back(g);
      e.data = U16List(keep, 2);
    } else if (e.type == ext::kKeyShare) {
      Reader r(e.data), list(ByteView{});
      if (!r.Prefixed(2, list)) continue;
      Writer w;
      auto at = w.Begin(2);
      uint16_t g;
      // key is a view into e.data, so the new list is collected in w and e.data is replaced only
      // after the loop.
      ByteView key;
      while (list.U16(g) && list.Prefixed(2, key)) {
        if (g == group) continue;
        w.U16(g);
        auto k = w.Begin(2);
        w.Raw(key);
        w.End(k);
      }
      w.End(at);
      e.data = std::move(w.Out());
    }
  }
  keyShares.erase(group);
}

Bytes ClientHelloState::Marshal() const {
  // Without a padding size the padding extension is left out entirely, header included. That lets
  // the first pass measure the bare message and the second add the padding at its place in the
  // order.
  auto build = [&](std::optional<size_t> padding) {
    Writer w;
    w.U8(1);
    auto msg = w.Begin(3);
    // TLS 1.3 keeps this field at the TLS 1.2 value; the versions really offered are in
    // supported_versions.
    w.U16(0x0303);
    w.Raw(ByteView(random));
    auto sid = w.Begin(1);
    w.Raw(sessionId);
    w.End(sid);
    auto cs = w.Begin(2);
    for (auto c : cipherSuites) w.U16(c);
    w.End(cs);
    w.U8(1);
    w.U8(0);
    auto exts = w.Begin(2);
    for (auto& e : extensions) {
      if (e.type == ext::kPadding) {
        if (!padding) continue;
        w.U16(e.type);
        w.U16(uint16_t(*padding));
        w.Raw(Bytes(*padding, 0));
        continue;
      }
      w.U16(e.type);
      auto d = w.Begin(2);
      w.Raw(e.data);
      w.End(d);
    }
    w.End(exts);
    w.End(msg);
    return std::move(w.Out());
  };
  Bytes plain = build(std::nullopt);
  bool hasPadding = std::any_of(extensions.begin(), extensions.end(), [](auto& e) { return e.type == ext::kPadding; });
  if (!boringPadding || !hasPadding) return plain;
  size_t len = plain.size();
  if (len <= 0xff || len >= 0x200) return plain;
  // The padding extension's own 4-byte header counts towards the gap. A 300-byte hello lacks 212,
  // so it gets 208 bytes of data and ends at 512. With a gap under 5 the data is still one byte,
  // so 510 bytes become 515.
  size_t pad = 0x200 - len;
  pad = pad >= 5 ? pad - 4 : 1;
  return build(pad);
}

Result<ClientHelloState> BuildClientHello(const ClientHelloSpec& spec, const HelloParams& params) {
  ClientHelloState st;
  st.recordVersion = spec.recordVersion;
  st.boringPadding = spec.boringPadding;
  std::array<uint8_t, 8> seeds{};
  st.sessionId.resize(32);
  if (!crypto::RandomBytes(st.random) || !crypto::RandomBytes(st.sessionId) || !crypto::RandomBytes(seeds))
    return Fail("tls: random source failed");
  uint16_t gCipher = GreaseValue(seeds[0]), gGroup = GreaseValue(seeds[1]), gExt1 = GreaseValue(seeds[2]),
           gExt2 = GreaseValue(seeds[3]), gVersion = GreaseValue(seeds[4]);
  // Two extensions of the same type are not allowed in one hello. The XOR flips one bit in each
  // high nibble, which gives another GREASE value: 0x3a3a becomes 0x2a2a.
  if (gExt2 == gExt1) gExt2 ^= 0x1010;
  auto sub = [](const std::vector<uint16_t>& v, uint16_t g) {
    std::vector<uint16_t> out;
    for (auto x : v) out.push_back(x == kGreasePlaceholder ? g : x);
    return out;
  };
  st.cipherSuites = sub(spec.cipherSuites, gCipher);

  int greaseExts = 0;
  // In the switch below, break stores the extension even when its data is empty, while continue
  // moves on to the next type and leaves the extension out of the hello.
  for (uint16_t type : spec.extensions) {
    Extension e{type, {}};
    Writer w;
    switch (type) {
      case kGreasePlaceholder:
        // The first slot stays empty and the second carries one zero byte. Further slots would
        // repeat gExt2, so a spec should hold two at most.
        e.type = greaseExts++ == 0 ? gExt1 : gExt2;
        if (greaseExts > 1) w.U8(0);
        break;
      case ext::kServerName: {
        if (params.serverName.empty() || IsIpLiteral(params.serverName)) continue;
        auto l = w.Begin(2);
        w.U8(0);
        auto n = w.Begin(2);
        w.Raw(params.serverName);
        w.End(n);
        w.End(l);
        break;
      }
      case ext::kStatusRequest:
        w.Raw(Bytes{1, 0, 0, 0, 0});
        break;
      case ext::kSupportedGroups: w.Raw(U16List(sub(spec.supportedGroups, gGroup), 2)); break;
      case ext::kEcPointFormats: w.Raw(Bytes{1, 0}); break;
      case ext::kSignatureAlgorithms: w.Raw(U16List(spec.signatureAlgorithms, 2)); break;
      case ext::kAlpn: {
        // The caller's list wins over the spec's. When both are empty the extension is dropped,
        // although the spec names it; SetAlpn can still append one later.
        const auto& protos = params.alpn.empty() ? spec.alpn : params.alpn;
        if (protos.empty()) continue;
        w.Raw(EncodeAlpn(protos));
        break;
      }
      case ext::kCompressCertificate: w.Raw(U16List(spec.certCompression, 1)); break;
      case ext::kRecordSizeLimit: w.U16(spec.recordSizeLimit); break;
      case ext::kSupportedVersions: w.Raw(U16List(sub(spec.versions, gVersion), 1)); break;
      case ext::kPskKeyExchangeModes: w.Raw(Bytes{1, 1}); break;
      case ext::kRenegotiationInfo: w.U8(0); break;
      case ext::kApplicationSettings:
      case ext::kApplicationSettingsOld: w.Raw(EncodeAlpn(spec.applicationSettings)); break;
      case ext::kDelegatedCredentials: w.Raw(U16List(spec.delegatedCredentials, 2)); break;
      case ext::kKeyShare: {
        auto l = w.Begin(2);
        for (uint16_t g : spec.keyShareGroups) {
          if (g == kGreasePlaceholder) {
            // This is the same value that supported_groups gets, because a key share must belong
            // to a group the hello offers. It has no private key, so nothing goes into
            // st.keyShares.
            w.U16(gGroup);
            w.U16(1);
            w.U8(0);
            continue;
          }
          BK_TRY(auto share, KeyShare::Generate(g));
          w.U16(g);
          auto k = w.Begin(2);
          w.Raw(share->Public());
          w.End(k);
          // Keeps the private half of the share just written, looked up by group.
          st.keyShares[g] = share;
        }
        w.End(l);
        break;
      }
      case ext::kEncryptedClientHello: {
        // A GREASE ECH offer: random config id, key and payload.
        std::array<uint8_t, 1 + 32 + 1> r{};
        if (!crypto::RandomBytes(r)) return Fail("tls: random source failed");
        w.U8(0);
        w.U16(1);  // HKDF-SHA256
        w.U16(1);  // AES-128-GCM
        w.U8(r[0]);
        auto enc = w.Begin(2);
        w.Raw(ByteView(r.data() + 1, 32));
        w.End(enc);
        // The last random byte picks one of four sizes, 144, 176, 208 or 240 bytes. A byte of 7
        // leaves 3 after the modulo and gives 240.
        Bytes payload(size_t(144 + 32 * (r[33] % 4)));
        if (!crypto::RandomBytes(payload)) return Fail("tls: random source failed");
        auto p = w.Begin(2);
        w.Raw(payload);
        w.End(p);
        break;
      }
      default: break;  // empty extensions: EMS, SCT, session ticket, padding
    }
    e.data = std::move(w.Out());
    st.extensions.push_back(std::move(e));
  }

  if (spec.shuffleExtensions) {
    // Collects the positions that may change hands; the others keep their place. For GREASE, A, B,
    // GREASE the slots are 1 and 2, so only A and B can swap. Each extension moves whole, with its
    // data. Doing this here and not in Marshal keeps the order fixed for the life of the state.
    std::vector<size_t> slots;
    for (size_t i = 0; i < st.extensions.size(); ++i) {
      auto t = st.extensions[i].type;
      if (!IsGrease(t) && t != ext::kPadding && t != ext::kPreSharedKey) slots.push_back(i);
    }
    std::vector<Extension> moved;
    for (auto i : slots) moved.push_back(std::move(st.extensions[i]));
    std::random_device rd;
    std::mt19937 rng(rd());
    std::shuffle(moved.begin(), moved.end(), rng);
    for (size_t k = 0; k < slots.size(); ++k) st.extensions[slots[k]] = std::move(moved[k]);
  }
  return st;
}

// Built on the first call and shared from then on, so callers copy it before changing anything. It
// lists ALPN but names no protocols, so that extension appears only when HelloParams supplies
// some.
const ClientHelloSpec& DefaultSpec() {
  static const ClientHelloSpec spec = [] {
    ClientHelloSpec s;
    s.recordVersion = 0x0301;
    s.cipherSuites = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
    s.extensions = {ext::kServerName,        ext::kSupportedGroups,   ext::kSignatureAlgorithms, ext::kAlpn,
                    ext::kSupportedVersions, ext::kPskKeyExchangeModes, ext::kKeyShare};
    s.supportedGroups = {kGroupX25519, kGroupP256, kGroupP384};
    s.keyShareGroups = {kGroupX25519};
    s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0807};
    s.versions = {0x0304};
    return s;
  }();
  return spec;
}

// Copies what it keeps, so the result doesn't depend on msg staying alive. Each extension is
// stored raw in wire order, and the known ones are decoded as well. GREASE values are kept like
// any others.
Result<ParsedClientHello> ParseClientHello(ByteView msg) {
  auto bad = [] { return Fail("tls: malformed client hello"); };
  Reader r(msg), body(ByteView{});
  uint8_t type;
  // The 3-byte length must cover exactly the rest of msg, so both a cut message and trailing bytes
  // are rejected here.
  if (!r.U8(type) || type != 1 || !r.Prefixed(3, body) || !r.Empty()) return bad();
  ParsedClientHello h;
  ByteView rnd, sid, comp;
  Reader cs(ByteView{}), exts(ByteView{});
  if (!body.U16(h.legacyVersion) || !body.Bytes(32, rnd) || !body.Prefixed(1, sid) || !body.Prefixed(2, cs) ||
      !body.Prefixed(1, comp))
    return bad();
  std::copy(rnd.begin(), rnd.end(), h.random.begin());
  h.sessionId.assign(sid.begin(), sid.end());
  uint16_t v;
  while (cs.U16(v)) h.cipherSuites.push_back(v);
  if (!cs.Empty()) return bad();
  // A hello may end after the compression methods; older TLS versions allow it to have no
  // extension block.
  if (body.Empty()) return h;
  if (!body.Prefixed(2, exts) || !body.Empty()) return bad();
  while (!exts.Empty()) {
    uint16_t et;
    ByteView data;
    if (!exts.U16(et) || !exts.Prefixed(2, data)) return bad();
    h.extensions.push_back({et, Bytes(data.begin(), data.end())});
    Reader d(data), list(ByteView{});
    switch (et) {
      case ext::kServerName: {
        uint8_t nt;
        ByteView name;
        if (!d.Prefixed(2, list) || !list.U8(nt) || !list.Prefixed(2, name)) return bad();
        h.serverName.assign(reinterpret_cast<const char*>(name.data()), name.size());
        break;
      }
      case ext::kSupportedGroups:
        if (!d.Prefixed(2, list)) return bad();
        while (list.U16(v)) h.supportedGroups.push_back(v);
        break;
      case ext::kSignatureAlgorithms:
        if (!d.Prefixed(2, list)) return bad();
        while (list.U16(v)) h.signatureAlgorithms.push_back(v);
        break;
      case ext::kSupportedVersions:
        if (!d.Prefixed(1, list)) return bad();
        while (list.U16(v)) h.versions.push_back(v);
        break;
      case ext::kAlpn: {
        BK_TRY(h.alpn, DecodeAlpn(data));
        break;
      }
      case ext::kKeyShare: {
        if (!d.Prefixed(2, list)) return bad();
        ByteView key;
        while (!list.Empty()) {
          if (!list.U16(v) || !list.Prefixed(2, key)) return bad();
          h.keyShares.push_back({v, Bytes(key.begin(), key.end())});
        }
        break;
      }
      default: break;
    }
  }
  return h;
}

}  // namespace bk::tls
