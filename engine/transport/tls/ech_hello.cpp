/*
 * Seals the client's inner hello into an outer one, opens it on the server and computes the 8
 * bytes that signal acceptance. MakeOffer marshals the inner hello twice: in full for the
 * transcript, and without session id but with zero padding for sealing. OpenOffer reverses this
 * with a matching key and puts the outer session id back, so both ends hold the same inner
 * message. AcceptConfirmation hashes that message, so a single differing byte would change the
 * signal.
 */
#include "engine/transport/tls/ech_hello.h"

#include "engine/common/crypto/hpke.h"
#include "engine/transport/tls/key_schedule.h"
#include "engine/transport/tls/wire.h"

#include <algorithm>

namespace bk::tls::ech {

namespace {

constexpr size_t kRandomEnd = 4 + 2 + 32;  // ServerHello random ends here

// Binds the HPKE keys to the exact configuration bytes: both ends must pass the same raw
// configuration or opening fails.
Bytes Info(ByteView config) {
  Bytes info{'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config.begin(), config.end());
  return info;
}

// Five bytes precede the name: for "public.test", 11 bytes, they are list length 14, type 0 and
// name length 11. MakeOffer skips the same five to read the inner name.
Bytes ServerNameData(std::string_view name) {
  Writer w;
  auto l = w.Begin(2);
  w.U8(0);
  auto n = w.Begin(2);
  w.Raw(name);
  w.End(n);
  w.End(l);
  return std::move(w.Out());
}

// Replaces the data where the extension already stands, which keeps the extension order; front
// matters only when it is missing.
void Put(ClientHelloState& h, uint16_t type, Bytes data, bool front = false) {
  if (auto* e = h.Find(type)) {
    e->data = std::move(data);
  } else if (front) {
    h.extensions.insert(h.extensions.begin(), {type, std::move(data)});
  } else {
    h.extensions.push_back({type, std::move(data)});
  }
}

// Where the extension block of a ClientHello message starts and ends.
bool ExtensionBlock(ByteView msg, size_t& begin, size_t& end) {
  if (msg.size() < 4) return false;
  Reader r(msg.subspan(4));
  ByteView v;
  uint16_t ver;
  if (!r.U16(ver) || !r.Bytes(32, v) || !r.Prefixed(1, v) || !r.Prefixed(2, v) || !r.Prefixed(1, v)) return false;
  uint16_t len;
  if (!r.U16(len) || r.Left() < len) return false;
  begin = msg.size() - r.Left();
  end = begin + len;
  return true;
}

}  // namespace

Result<Offer> MakeOffer(ByteView list, ClientHelloState& inner) {
  BK_TRY(auto cfg, PickConfig(list));
  const ECHCipher suite = cfg.SymmetricCipherSuite.front();
  Offer o;
  o.publicName.assign(cfg.PublicName.begin(), cfg.PublicName.end());

  // The inner hello pads itself below, so the length rule of the padding
  // extension would make the two encodings differ.
  const bool presetPadding = inner.boringPadding;
  inner.boringPadding = false;
  Put(inner, ext::kEncryptedClientHello, Bytes{kInner});
  o.innerMsg = inner.Marshal();

  ClientHelloState encoded = inner;
  // OpenOffer refuses a session id in the sealed hello and inserts the outer one. The outer hello
  // is copied from inner, so the id is the same and the rebuilt message matches innerMsg.
  encoded.sessionId.clear();
  Bytes enc = encoded.Marshal();
  enc.erase(enc.begin(), enc.begin() + 4);
  std::string innerName;
  if (auto* sni = inner.Find(ext::kServerName); sni && sni->data.size() > 5)
    innerName.assign(sni->data.begin() + 5, sni->data.end());
  // Hides the name's length by padding it up to MaxNameLength. A missing name gets 9 more, the
  // size of the server_name extension around a name: 4 bytes of type and length, 5 inside.
  size_t pad = innerName.empty() ? size_t(cfg.MaxNameLength) + 9
                                 : (innerName.size() < cfg.MaxNameLength ? cfg.MaxNameLength - innerName.size() : 0);
  // Rounds the total up to a multiple of 32. With 200 bytes, an 11-byte name and MaxNameLength 32,
  // pad is 21; 220 % 32 is 28, so 3 more make 24 and the total 224.
  pad += 31 - ((enc.size() + pad - 1) % 32);
  enc.insert(enc.end(), pad, 0);

  crypto::HpkeSuite hs{crypto::HpkeKem::kX25519HkdfSha256, crypto::HpkeKdf::kHkdfSha256,
                       static_cast<crypto::HpkeAead>(suite.AEADID)};
  BK_TRY(auto sender, crypto::HpkeSetupBaseS(hs, cfg.PublicKey, Info(cfg.raw)));

  o.outer = inner;
  // The outer hello needs its own random: the copied one would show the inner random in the clear,
  // from which AcceptConfirmation derives its key.
  if (!crypto::RandomBytes(o.outer.random)) return Fail("tls: random source failed");
  o.outer.boringPadding = presetPadding;
  Put(o.outer, ext::kServerName, ServerNameData(o.publicName), true);
  auto outerExt = [&](ByteView payload) {
    Writer w;
    w.U8(kOuter);
    w.U16(suite.KDFID);
    w.U16(suite.AEADID);
    w.U8(cfg.ConfigID);
    auto e = w.Begin(2);
    w.Raw(sender.enc);
    w.End(e);
    auto p = w.Begin(2);
    w.Raw(payload);
    w.End(p);
    return std::move(w.Out());
  };
  // Sealing adds a 16-byte tag. The zero placeholder already has the final size, so no length in
  // the hello changes when the sealed bytes replace it.
  const size_t sealedLen = enc.size() + 16;
  Put(o.outer, ext::kEncryptedClientHello, outerExt(Bytes(sealedLen, 0)));
  Bytes aad = o.outer.Marshal();
  BK_TRY(auto sealed, sender.ctx.Seal(enc, ByteView(aad).subspan(4)));
  if (sealed.size() != sealedLen) return Fail("tls: ECH payload length mismatch");
  Put(o.outer, ext::kEncryptedClientHello, outerExt(sealed));
  o.outerMsg = o.outer.Marshal();
  return o;
}

std::optional<Bytes> OpenOffer(ByteView chMsg, const std::vector<EchKey>& keys) {
  size_t begin = 0, end = 0;
  if (keys.empty() || !ExtensionBlock(chMsg, begin, end)) return std::nullopt;
  // Find the ECH extension and where its payload sits in the message.
  Reader exts(chMsg.subspan(begin, end - begin));
  std::optional<size_t> payloadAt;
  uint8_t type = 0, configId = 0;
  uint16_t kdf = 0, aead = 0;
  ByteView encap, payload;
  while (!exts.Empty()) {
    uint16_t t;
    ByteView d;
    if (!exts.U16(t) || !exts.Prefixed(2, d)) return std::nullopt;
    if (t != ext::kEncryptedClientHello) continue;
    Reader r(d);
    if (!r.U8(type) || type != kOuter || !r.U16(kdf) || !r.U16(aead) || !r.U8(configId) || !r.Prefixed(2, encap) ||
        !r.Prefixed(2, payload) || !r.Empty() || payload.size() < 16)
      return std::nullopt;
    // payload is a view into chMsg, so the pointer difference is its offset in the message.
    payloadAt = size_t(payload.data() - chMsg.data());
    break;
  }
  if (!payloadAt || kdf != 1 || aead < 1 || aead > 3) return std::nullopt;
  // aad leaves out the 4-byte header, hence the offset less 4. The payload is zeroed because the
  // client sealed against a zero placeholder.
  Bytes aad(chMsg.begin() + 4, chMsg.end());
  std::fill_n(aad.begin() + std::ptrdiff_t(*payloadAt - 4), payload.size(), 0);

  // Config ids are one byte and may repeat, so a key that does not open the payload only leads to
  // the next. Once one opens it, a malformed inner hello ends the search.
  for (const auto& key : keys) {
    auto parsed = ParseECHConfig(key.Config);
    if (!parsed || parsed->skipped) continue;
    const auto& c = parsed->config;
    if (c.ConfigID != configId || c.KemID != kKemX25519HkdfSha256) continue;
    if (std::none_of(c.SymmetricCipherSuite.begin(), c.SymmetricCipherSuite.end(),
                     [&](const ECHCipher& s) { return s.KDFID == kdf && s.AEADID == aead; }))
      continue;
    crypto::HpkeSuite hs{crypto::HpkeKem::kX25519HkdfSha256, crypto::HpkeKdf::kHkdfSha256,
                         static_cast<crypto::HpkeAead>(aead)};
    auto ctx = crypto::HpkeSetupBaseR(hs, encap, key.PrivateKey, Info(c.raw));
    if (!ctx) continue;
    auto plain = ctx->Open(payload, aad);
    if (!plain) continue;
    // EncodedClientHelloInner: a hello body without session id, then zeros.
    ByteView p(plain->data(), plain->size());
    Reader r(p);
    ByteView random, sid, suites, comp, innerExts;
    uint16_t ver;
    if (!r.U16(ver) || !r.Bytes(32, random) || !r.Prefixed(1, sid) || !sid.empty() || !r.Prefixed(2, suites) ||
        !r.Prefixed(1, comp) || !r.Prefixed(2, innerExts))
      return std::nullopt;
    ByteView padding = p.subspan(p.size() - r.Left());
    if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) return std::nullopt;
    // The session id's length is at offset 38 and the id starts at 39. ExtensionBlock has read
    // past both, so they lie inside chMsg.
    ByteView outerSid = chMsg.subspan(4 + 2 + 32 + 1, chMsg[4 + 2 + 32]);
    Writer body;
    body.U16(ver);
    body.Raw(random);
    auto s = body.Begin(1);
    body.Raw(outerSid);
    body.End(s);
    auto cs = body.Begin(2);
    body.Raw(suites);
    body.End(cs);
    auto cm = body.Begin(1);
    body.Raw(comp);
    body.End(cm);
    auto ex = body.Begin(2);
    body.Raw(innerExts);
    body.End(ex);
    Writer msg;
    msg.U8(1);
    msg.U24(uint32_t(body.Out().size()));
    msg.Raw(body.Out());
    return std::move(msg.Out());
  }
  return std::nullopt;
}

Bytes AcceptConfirmation(const EVP_MD* md, ByteView innerMsg, ByteView shMsg) {
  Bytes sh(shMsg.begin(), shMsg.end());
  // Clears bytes 30 to 37, so the result is the same before the signal is written and after it is
  // received. shMsg must hold at least 38 bytes.
  std::fill(sh.begin() + kRandomEnd - 8, sh.begin() + kRandomEnd, 0);
  Transcript t(md);
  t.Add(innerMsg);
  t.Add(sh);
  Bytes innerRandom(innerMsg.begin() + 6, innerMsg.begin() + 38);
  Bytes prk = HkdfExtract(md, {}, innerRandom);
  return HkdfExpandLabel(md, prk, "ech accept confirmation", t.Current(), 8);
}

}  // namespace bk::tls::ech
