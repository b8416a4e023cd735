#include "engine/transport/tls/client.h"

#include "engine/transport/tls/conn_internal.h"
#include "engine/transport/tls/ech_hello.h"

#include "engine/common/net/relay.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

// g++ 12 misreads asio's coroutine frame allocation in large coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls {

namespace {

constexpr uint8_t kServerHello = kServerHelloType, kNewSessionTicket = kNewSessionTicketType,
                  kEncryptedExtensions = kEncryptedExtensionsType, kCertificate = kCertificateType,
                  kCertificateRequest = kCertificateRequestType, kCertificateVerify = kCertificateVerifyType,
                  kFinished = kFinishedType, kKeyUpdate = kKeyUpdateType, kMessageHash = kMessageHashType;

constexpr uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

std::string Hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

struct ServerHello {
  bool retry = false;
  std::array<uint8_t, 32> random{};
  Bytes sessionId;
  uint16_t suite = 0;
  uint16_t version = 0;
  uint16_t group = 0;
  Bytes share;
  Bytes cookie;
};

Result<ServerHello> ParseServerHello(ByteView msg) {
  auto bad = [] { return Fail("tls: malformed server hello"); };
  Reader r(msg.subspan(4));
  ServerHello h;
  uint16_t legacy;
  ByteView rnd, sid;
  uint8_t comp;
  Reader exts(ByteView{});
  if (!r.U16(legacy) || !r.Bytes(32, rnd) || !r.Prefixed(1, sid) || !r.U16(h.suite) || !r.U8(comp)) return bad();
  std::copy(rnd.begin(), rnd.end(), h.random.begin());
  h.retry = std::equal(rnd.begin(), rnd.end(), kHelloRetryRandom);
  h.sessionId.assign(sid.begin(), sid.end());
  if (comp != 0) return Fail("tls: server selected unsupported compression format");
  if (r.Empty()) return h;
  if (!r.Prefixed(2, exts) || !r.Empty()) return bad();
  while (!exts.Empty()) {
    uint16_t t;
    ByteView d;
    if (!exts.U16(t) || !exts.Prefixed(2, d)) return bad();
    Reader e(d);
    if (t == ext::kSupportedVersions) {
      if (!e.U16(h.version) || !e.Empty()) return bad();
    } else if (t == ext::kKeyShare) {
      if (!e.U16(h.group)) return bad();
      if (!h.retry) {
        ByteView k;
        if (!e.Prefixed(2, k) || !e.Empty()) return bad();
        h.share.assign(k.begin(), k.end());
      } else if (!e.Empty()) {
        return bad();
      }
    } else if (t == ext::kCookie) {
      ByteView c;
      if (!e.Prefixed(2, c) || c.empty()) return bad();
      h.cookie.assign(c.begin(), c.end());
    }
  }
  return h;
}

struct X509Chain {
  STACK_OF(X509)* sk = sk_X509_new_null();
  ~X509Chain() { sk_X509_pop_free(sk, X509_free); }
};

bool SchemeFits(uint16_t scheme, EVP_PKEY* key, const EVP_MD*& md, bool& pss) {
  pss = false;
  char group[64] = {0};
  size_t glen = 0;
  switch (scheme) {
    case 0x0403:
    case 0x0503:
    case 0x0603: {
      if (!EVP_PKEY_is_a(key, "EC")) return false;
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen);
      std::string g(group, glen);
      md = scheme == 0x0403 ? EVP_sha256() : scheme == 0x0503 ? EVP_sha384() : EVP_sha512();
      return (scheme == 0x0403 && g == "prime256v1") || (scheme == 0x0503 && g == "secp384r1") ||
             (scheme == 0x0603 && g == "secp521r1");
    }
    case 0x0804:
    case 0x0805:
    case 0x0806:
    case 0x0809:
    case 0x080a:
    case 0x080b: {
      bool pssKey = scheme >= 0x0809;
      if (!EVP_PKEY_is_a(key, pssKey ? "RSA-PSS" : "RSA")) return false;
      int n = (scheme - 0x0804) % 5;
      if (pssKey) n = scheme - 0x0809;
      md = n == 0 ? EVP_sha256() : n == 1 ? EVP_sha384() : EVP_sha512();
      pss = true;
      return true;
    }
    case 0x0807: md = nullptr; return EVP_PKEY_is_a(key, "ED25519");
    case 0x0808: md = nullptr; return EVP_PKEY_is_a(key, "ED448");
    default: return false;
  }
}

Status VerifyCertificateSignature(X509* leaf, uint16_t scheme, ByteView sig, ByteView hash) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  const EVP_MD* md = nullptr;
  bool pss = false;
  if (!key || !SchemeFits(scheme, key, md, pss))
    return Fail("tls: certificate used with invalid signature algorithm");
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  Bytes content(64 + kContext.size() + 1 + hash.size(), 0x20);
  std::memcpy(content.data() + 64, kContext.data(), kContext.size());
  content[64 + kContext.size()] = 0;
  std::memcpy(content.data() + 64 + kContext.size() + 1, hash.data(), hash.size());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!mctx || EVP_DigestVerifyInit(mctx.get(), &pctx, md, nullptr, key) != 1)
    return Fail("tls: invalid signature by the server certificate");
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return Fail("tls: invalid signature by the server certificate");
  if (EVP_DigestVerify(mctx.get(), sig.data(), sig.size(), content.data(), content.size()) != 1)
    return Fail("tls: invalid signature by the server certificate");
  return Ok();
}

}  // namespace

namespace {

Error AlertError(ByteView body) {
  if (body.size() != 2) return Error("tls: malformed alert");
  return Error(fmt::format("tls: remote error: alert {}", body[1]));
}

}  // namespace

Conn::Conn(net::ConnPtr c) : under_(std::move(c)) {}

Conn::~Conn() {
  crypto::Wipe(writeSecret_);
  crypto::Wipe(readSecret_);
  (void)under_->Close();
}

Status Conn::Close() { return under_->Close(); }

awaitable<Status> Conn::ReadRecord(Record& out) {
  std::array<std::byte, 16 * 1024 + 512> buf;
  for (;;) {
    BK_CO_TRY(auto next, reader_.Next());
    if (next) {
      if (!in_) {
        out = std::move(*next);
        co_return Ok();
      }
      if (next->type == ContentType::kChangeCipherSpec && !state_.HandshakeComplete) continue;
      // A peer that cannot read our protected records answers in the clear.
      if (next->type == ContentType::kAlert && !state_.HandshakeComplete) co_return Fail(AlertError(next->body));
      if (next->type != ContentType::kApplicationData)
        co_return Fail("tls: unexpected message: plaintext record after keys");
      auto opened = in_->Open(next->body);
      if (!opened) co_return Fail(opened.error());
      out = std::move(*opened);
      co_return Ok();
    }
    auto n = co_await under_->Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    reader_.Feed(ByteView(reinterpret_cast<const uint8_t*>(buf.data()), *n));
  }
}


awaitable<Result<Bytes>> Conn::Impl::NextMessage(Conn& c) {
    for (;;) {
      if (c.handshakeBuf_.size() >= 4) {
        size_t len = (size_t(c.handshakeBuf_[1]) << 16) | (size_t(c.handshakeBuf_[2]) << 8) | c.handshakeBuf_[3];
        if (len > (1 << 17)) co_return Fail("tls: handshake message too large");
        if (c.handshakeBuf_.size() >= 4 + len) {
          Bytes msg(c.handshakeBuf_.begin(), c.handshakeBuf_.begin() + std::ptrdiff_t(4 + len));
          c.handshakeBuf_.erase(c.handshakeBuf_.begin(), c.handshakeBuf_.begin() + std::ptrdiff_t(4 + len));
          co_return msg;
        }
      }
      Record r;
      BK_CO_CHECK(co_await c.ReadRecord(r));
      if (r.type == ContentType::kChangeCipherSpec && !c.in_) continue;
      if (r.type == ContentType::kAlert) co_return Fail(AlertError(r.body));
      if (r.type != ContentType::kHandshake) co_return Fail("tls: unexpected message during handshake");
      c.handshakeBuf_.insert(c.handshakeBuf_.end(), r.body.begin(), r.body.end());
    }
  }

awaitable<Status> Conn::Impl::SendPlain(Conn& c, ContentType t, ByteView data) {
    Bytes rec = PlainRecord(t, data, t == ContentType::kHandshake ? c.helloRecordVersion : uint16_t(0x0303));
    co_return co_await net::WriteAll(*c.under_, std::as_bytes(std::span(rec)));
  }

awaitable<Status> Conn::Impl::SendProtected(Conn& c, ContentType t, ByteView data) {
    Bytes out;
    for (size_t off = 0; off < data.size() || (data.empty() && off == 0);) {
      size_t n = std::min(kMaxPlaintext, data.size() - off);
      Bytes rec = c.out_->Seal(t, data.subspan(off, n));
      out.insert(out.end(), rec.begin(), rec.end());
      off += n;
      if (data.empty()) break;
    }
    co_return co_await net::WriteAll(*c.under_, std::as_bytes(std::span(out)));
  }
Status Conn::Impl::StartApplication(Conn& c, Bytes writeSecret, Bytes readSecret) {
  c.writeSecret_ = std::move(writeSecret);
  c.readSecret_ = std::move(readSecret);
  BK_TRY(c.in_, RecordProtector::Create(c.keys_->Suite(), c.keys_->KeysFor(c.readSecret_)));
  BK_TRY(c.out_, RecordProtector::Create(c.keys_->Suite(), c.keys_->KeysFor(c.writeSecret_)));
  c.state_.Version = 0x0304;
  c.state_.HandshakeComplete = true;
  return Ok();
}

Result<Bytes> Conn::ExportKeyingMaterial(std::string_view label, ByteView context, size_t len) const {
  if (!state_.HandshakeComplete || !keys_) return Fail("tls: handshake has not completed");
  return keys_->Export(label, context, len);
}

awaitable<Status> Conn::SendKeyUpdateIfDue() {
  if (!keyUpdateDue_) co_return Ok();
  keyUpdateDue_ = false;
  uint8_t notRequested = 0;
  Bytes msg = HandshakeMessage(kKeyUpdate, ByteView(&notRequested, 1));
  BK_CO_CHECK(co_await Impl::SendProtected(*this, ContentType::kHandshake, msg));
  writeSecret_ = keys_->NextSecret(writeSecret_);
  BK_CO_TRY(out_, RecordProtector::Create(keys_->Suite(), keys_->KeysFor(writeSecret_)));
  co_return Ok();
}

awaitable<Result<std::size_t>> Conn::Read(std::span<std::byte> b) {
  if (readErr_) co_return Fail(*readErr_);
  auto r = co_await ReadData(b);
  // A failed record leaves the sequence behind the peer: every later read
  // fails the same way. A time-out consumed nothing and may be retried.
  if (!r && !r.error().IsTimeout() && !r.error().Is(ErrEOF())) readErr_ = r.error();
  co_return r;
}

awaitable<Result<std::size_t>> Conn::ReadData(std::span<std::byte> b) {
  for (;;) {
    if (pendingOff_ < pending_.size()) {
      size_t n = std::min(b.size(), pending_.size() - pendingOff_);
      std::memcpy(b.data(), pending_.data() + pendingOff_, n);
      pendingOff_ += n;
      co_return n;
    }
    if (eof_) co_return Fail(ErrEOF());
    Record r;
    BK_CO_CHECK(co_await ReadRecord(r));
    switch (r.type) {
      case ContentType::kApplicationData:
        pending_ = std::move(r.body);
        pendingOff_ = 0;
        break;
      case ContentType::kAlert:
        if (r.body.size() == 2 && r.body[1] == 0) {
          eof_ = true;
          co_return Fail(ErrEOF());
        }
        co_return Fail(AlertError(r.body));
      case ContentType::kHandshake: {
        handshakeBuf_.insert(handshakeBuf_.end(), r.body.begin(), r.body.end());
        while (handshakeBuf_.size() >= 4) {
          size_t len = (size_t(handshakeBuf_[1]) << 16) | (size_t(handshakeBuf_[2]) << 8) | handshakeBuf_[3];
          if (len > (1 << 17)) co_return Fail("tls: handshake message too large");
          if (handshakeBuf_.size() < 4 + len) break;
          uint8_t type = handshakeBuf_[0];
          Bytes body(handshakeBuf_.begin() + 4, handshakeBuf_.begin() + std::ptrdiff_t(4 + len));
          handshakeBuf_.erase(handshakeBuf_.begin(), handshakeBuf_.begin() + std::ptrdiff_t(4 + len));
          if (type == kNewSessionTicket) continue;  // no resumption yet
          if (type != kKeyUpdate || body.size() != 1 || body[0] > 1)
            co_return Fail("tls: unexpected post-handshake message");
          if (!handshakeBuf_.empty()) co_return Fail("tls: unexpected message: data after key update");
          readSecret_ = keys_->NextSecret(readSecret_);
          BK_CO_TRY(in_, RecordProtector::Create(keys_->Suite(), keys_->KeysFor(readSecret_)));
          // The answer goes out with the next write, so reads never write.
          if (body[0] == 1) keyUpdateDue_ = true;
        }
        break;
      }
      default: co_return Fail("tls: unexpected record type");
    }
  }
}

awaitable<Result<std::size_t>> Conn::Write(std::span<const std::byte> b) {
  if (!state_.HandshakeComplete) co_return Fail("tls: handshake has not completed");
  BK_CO_CHECK(co_await SendKeyUpdateIfDue());
  constexpr size_t kBatch = 4 * kMaxPlaintext;
  for (size_t off = 0; off < b.size(); off += kBatch) {
    size_t n = std::min(kBatch, b.size() - off);
    auto part = b.subspan(off, n);
    BK_CO_CHECK(co_await Impl::SendProtected(
        *this, ContentType::kApplicationData, ByteView(reinterpret_cast<const uint8_t*>(part.data()), part.size())));
  }
  co_return b.size();
}

awaitable<Status> Conn::CloseNotify() {
  if (!out_) co_return Ok();
  uint8_t alert[2] = {1, 0};
  co_return co_await Impl::SendProtected(*this, ContentType::kAlert, ByteView(alert, 2));
}

awaitable<Result<ConnPtr>> Handshake(net::ConnPtr under, Config cfg, ClientHelloState hello) {
  ConnPtr c = Conn::Impl::New(std::move(under), hello.recordVersion);
  if (cfg.ServerName.empty() && !cfg.InsecureSkipVerify && !cfg.Fingerprint)
    co_return Fail("tls: either ServerName or InsecureSkipVerify must be specified");
  auto keyLog = [&](const char* label, ByteView secret) {
    if (cfg.KeyLogWriter) cfg.KeyLogWriter(fmt::format("{} {} {}", label, Hex(hello.random), Hex(secret)));
  };

  std::optional<ech::Offer> echOffer;
  if (cfg.EncryptedClientHelloConfigList && !cfg.EncryptedClientHelloConfigList->empty()) {
    BK_CO_TRY(auto offer, ech::MakeOffer(*cfg.EncryptedClientHelloConfigList, hello));
    echOffer = std::move(offer);
  }
  bool echRejected = false;
  Bytes ch1 = echOffer ? echOffer->outerMsg : hello.Marshal();
  BK_CO_CHECK(co_await Conn::Impl::SendPlain(*c, ContentType::kHandshake, ch1));

  BK_CO_TRY(Bytes shMsg, co_await Conn::Impl::NextMessage(*c));
  if (shMsg[0] != kServerHello) co_return Fail("tls: unexpected message: expected server hello");
  BK_CO_TRY(auto sh, ParseServerHello(shMsg));

  auto checkHello = [&](const ServerHello& h) -> Status {
    if (h.version != 0x0304) return Fail(fmt::format("tls: server selected unsupported protocol version {:x}", h.version ? h.version : 0x0303));
    if (h.sessionId != hello.sessionId) return Fail("tls: server echoed the wrong session id");
    if (std::find(hello.cipherSuites.begin(), hello.cipherSuites.end(), h.suite) == hello.cipherSuites.end() ||
        !LookupSuite(h.suite))
      return Fail("tls: server chose an unconfigured cipher suite");
    return Ok();
  };
  BK_CO_CHECK(checkHello(sh));
  auto suite = *LookupSuite(sh.suite);
  Transcript transcript(suite.md);
  if (echOffer && sh.retry) co_return Fail("tls: HelloRetryRequest with ECH is not supported");
  if (echOffer) {
    // The server signals that it took the inner hello in its random.
    Bytes want = ech::AcceptConfirmation(suite.md, echOffer->innerMsg, shMsg);
    if (crypto::ConstantTimeEqual(want, ByteView(shMsg).subspan(30, 8))) {
      ch1 = echOffer->innerMsg;
      c->state_.ECHAccepted = true;
    } else {
      // Finish with the outer hello, authenticating the public name, only
      // to tell the server why we stop.
      echRejected = true;
      hello = echOffer->outer;
    }
  }
  transcript.Add(ch1);

  if (sh.retry) {
    // The first hello collapses into a message_hash; the second offers only
    // the group the server asked for.
    Bytes h1 = transcript.Current();
    Writer mh;
    mh.U8(kMessageHash);
    mh.U24(uint32_t(h1.size()));
    mh.Raw(h1);
    Transcript& tr = transcript;
    tr.Reset();
    tr.Add(mh.Out());
    tr.Add(shMsg);
    c->state_.HelloRetried = true;
    if (!sh.group || !GroupSupported(sh.group) || hello.keyShares.count(sh.group))
      co_return Fail("tls: server selected an unsupported group");
    Extension* groups = hello.Find(ext::kSupportedGroups);
    bool offered = false;
    if (groups) {
      Reader r(groups->data), list(ByteView{});
      uint16_t g;
      if (r.Prefixed(2, list))
        while (list.U16(g)) offered = offered || g == sh.group;
    }
    if (!offered) co_return Fail("tls: server selected an unsupported group");
    BK_CO_TRY(auto share, KeyShare::Generate(sh.group));
    hello.keyShares.clear();
    hello.keyShares[sh.group] = share;
    Writer ks;
    auto l = ks.Begin(2);
    ks.U16(sh.group);
    auto k = ks.Begin(2);
    ks.Raw(share->Public());
    ks.End(k);
    ks.End(l);
    if (auto* e = hello.Find(ext::kKeyShare)) e->data = std::move(ks.Out());
    if (!sh.cookie.empty()) {
      Writer ck;
      auto a = ck.Begin(2);
      ck.Raw(sh.cookie);
      ck.End(a);
      hello.extensions.push_back({ext::kCookie, std::move(ck.Out())});
    }
    Bytes ch2 = hello.Marshal();
    tr.Add(ch2);
    uint8_t ccs = 1;
    BK_CO_CHECK(co_await Conn::Impl::SendPlain(*c, ContentType::kChangeCipherSpec, ByteView(&ccs, 1)));
    BK_CO_CHECK(co_await Conn::Impl::SendPlain(*c, ContentType::kHandshake, ch2));
    BK_CO_TRY(shMsg, co_await Conn::Impl::NextMessage(*c));
    if (shMsg[0] != kServerHello) co_return Fail("tls: unexpected message: expected server hello");
    uint16_t retrySuite = sh.suite, retryGroup = sh.group;
    BK_CO_TRY(sh, ParseServerHello(shMsg));
    if (sh.retry) co_return Fail("tls: server sent two HelloRetryRequest messages");
    BK_CO_CHECK(checkHello(sh));
    if (sh.suite != retrySuite || sh.group != retryGroup)
      co_return Fail("tls: server changed its choice after HelloRetryRequest");
  }
  transcript.Add(shMsg);

  auto shareIt = hello.keyShares.find(sh.group);
  if (shareIt == hello.keyShares.end()) co_return Fail("tls: server selected an unsupported group");
  BK_CO_TRY(auto shared, shareIt->second->Agree(sh.share));
  c->state_.Group = sh.group;
  c->state_.CipherSuite = sh.suite;
  c->keys_.emplace(suite);
  auto& ks = *c->keys_;
  ks.SetHandshake(shared, transcript.Current());
  keyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", ks.ClientHandshakeSecret());
  keyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", ks.ServerHandshakeSecret());
  BK_CO_TRY(c->in_, RecordProtector::Create(suite, ks.KeysFor(ks.ServerHandshakeSecret())));

  // EncryptedExtensions.
  BK_CO_TRY(Bytes msg, co_await Conn::Impl::NextMessage(*c));
  if (msg[0] != kEncryptedExtensions) co_return Fail("tls: unexpected message: expected encrypted extensions");
  {
    Reader r(ByteView(msg).subspan(4)), exts(ByteView{});
    if (!r.Prefixed(2, exts) || !r.Empty()) co_return Fail("tls: malformed encrypted extensions");
    while (!exts.Empty()) {
      uint16_t t;
      ByteView d;
      if (!exts.U16(t) || !exts.Prefixed(2, d)) co_return Fail("tls: malformed encrypted extensions");
      if (t == ext::kAlpn) {
        BK_CO_TRY(auto protos, DecodeAlpn(d));
        std::vector<std::string> offered;
        if (auto* e = hello.Find(ext::kAlpn)) {
          auto o = DecodeAlpn(e->data);
          if (o) offered = *o;
        }
        if (protos.size() != 1 || std::find(offered.begin(), offered.end(), protos[0]) == offered.end())
          co_return Fail("tls: server selected unadvertised ALPN protocol");
        c->state_.NegotiatedProtocol = protos[0];
      }
    }
  }
  transcript.Add(msg);

  BK_CO_TRY(msg, co_await Conn::Impl::NextMessage(*c));
  std::optional<Bytes> certRequestContext;
  if (msg[0] == kCertificateRequest) {
    Reader r(ByteView(msg).subspan(4));
    ByteView ctx;
    if (!r.Prefixed(1, ctx)) co_return Fail("tls: malformed certificate request");
    certRequestContext = Bytes(ctx.begin(), ctx.end());
    transcript.Add(msg);
    BK_CO_TRY(msg, co_await Conn::Impl::NextMessage(*c));
  }
  if (msg[0] != kCertificate) co_return Fail("tls: unexpected message: expected certificate");
  X509Chain chain;
  {
    Reader r(ByteView(msg).subspan(4)), list(ByteView{});
    ByteView ctx;
    if (!r.Prefixed(1, ctx) || !r.Prefixed(3, list) || !r.Empty()) co_return Fail("tls: malformed certificate");
    while (!list.Empty()) {
      ByteView der, exts;
      if (!list.Prefixed(3, der) || !list.Prefixed(2, exts)) co_return Fail("tls: malformed certificate");
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, long(der.size()));
      if (!x || p != der.data() + der.size()) {
        X509_free(x);
        co_return Fail("tls: failed to parse certificate from server");
      }
      sk_X509_push(chain.sk, x);
      c->state_.PeerCertificates.emplace_back(der.begin(), der.end());
    }
    if (sk_X509_num(chain.sk) == 0) co_return Fail("tls: received empty certificates message");
  }
  transcript.Add(msg);
  std::string verifyName = cfg.NameCertVerify.empty() ? cfg.ServerName : cfg.NameCertVerify;
  if (echRejected) verifyName = echOffer->publicName;
  if (cfg.Fingerprint) {
    BK_CO_CHECK(ca::VerifyFingerprint(*cfg.Fingerprint, chain.sk, verifyName));
  } else if (!cfg.InsecureSkipVerify) {
    ca::CertPool pool = cfg.RootCAs ? cfg.RootCAs : ca::GetCertPool();
    BK_CO_CHECK(ca::VerifyName(pool.get(), chain.sk, verifyName));
  }
  if (cfg.VerifyConnection) BK_CO_CHECK(cfg.VerifyConnection(c->state_));

  BK_CO_TRY(msg, co_await Conn::Impl::NextMessage(*c));
  if (msg[0] != kCertificateVerify) co_return Fail("tls: unexpected message: expected certificate verify");
  {
    Reader r(ByteView(msg).subspan(4));
    uint16_t scheme;
    ByteView sig;
    if (!r.U16(scheme) || !r.Prefixed(2, sig) || !r.Empty()) co_return Fail("tls: malformed certificate verify");
    bool offered = std::find(cfg.ExtraSignatureSchemes.begin(), cfg.ExtraSignatureSchemes.end(), scheme) !=
                   cfg.ExtraSignatureSchemes.end();
    if (auto* e = hello.Find(ext::kSignatureAlgorithms)) {
      Reader er(e->data), list(ByteView{});
      uint16_t s;
      if (er.Prefixed(2, list))
        while (list.U16(s)) offered = offered || s == scheme;
    }
    if (!offered) co_return Fail("tls: certificate used with invalid signature algorithm");
    BK_CO_CHECK(VerifyCertificateSignature(sk_X509_value(chain.sk, 0), scheme, sig, transcript.Current()));
  }
  transcript.Add(msg);

  BK_CO_TRY(msg, co_await Conn::Impl::NextMessage(*c));
  if (msg[0] != kFinished) co_return Fail("tls: unexpected message: expected finished");
  {
    Bytes want = ks.FinishedMac(ks.ServerHandshakeSecret(), transcript.Current());
    if (msg.size() != 4 + want.size() || !crypto::ConstantTimeEqual(ByteView(msg).subspan(4), want))
      co_return Fail("tls: invalid server finished hash");
  }
  transcript.Add(msg);
  if (!c->handshakeBuf_.empty()) co_return Fail("tls: unexpected message: data after server finished");
  ks.SetApplication(transcript.Current());
  keyLog("CLIENT_TRAFFIC_SECRET_0", ks.ClientAppSecret());
  keyLog("SERVER_TRAFFIC_SECRET_0", ks.ServerAppSecret());
  keyLog("EXPORTER_SECRET", ks.ExporterSecret());

  // Middlebox compatibility: a change_cipher_spec before the first
  // protected record, unless one went out with the retry.
  if (!c->state_.HelloRetried) {
    uint8_t ccs = 1;
    BK_CO_CHECK(co_await Conn::Impl::SendPlain(*c, ContentType::kChangeCipherSpec, ByteView(&ccs, 1)));
  }
  BK_CO_TRY(c->out_, RecordProtector::Create(suite, ks.KeysFor(ks.ClientHandshakeSecret())));
  Bytes flight;
  if (certRequestContext) {
    Writer w;
    auto a = w.Begin(1);
    w.Raw(*certRequestContext);
    w.End(a);
    w.U24(0);
    Bytes cert = HandshakeMessage(kCertificate, w.Out());
    transcript.Add(cert);
    flight.insert(flight.end(), cert.begin(), cert.end());
  }
  Bytes fin = HandshakeMessage(kFinished, ks.FinishedMac(ks.ClientHandshakeSecret(), transcript.Current()));
  flight.insert(flight.end(), fin.begin(), fin.end());
  BK_CO_CHECK(co_await Conn::Impl::SendProtected(*c, ContentType::kHandshake, flight));

  c->state_.ServerName = cfg.ServerName;
  BK_CO_CHECK(Conn::Impl::StartApplication(*c, ks.ClientAppSecret(), ks.ServerAppSecret()));
  if (echRejected) {
    uint8_t alert[2] = {2, 121};  // ech_required
    (void)co_await Conn::Impl::SendProtected(*c, ContentType::kAlert, ByteView(alert, 2));
    co_return Fail("tls: server rejected ECH");
  }
  co_return c;
}

awaitable<Result<ConnPtr>> HandshakeContext(ContextPtr ctx, net::ConnPtr c, Config cfg, ClientHelloState hello) {
  auto guard = net::SetupContextForConn(ctx->Done(), c);
  auto deadline = ctx->Deadline();
  if (deadline) (void)c->SetDeadline(*deadline);
  auto r = co_await Handshake(c, std::move(cfg), std::move(hello));
  if (!r) {
    Error e = r.error();
    guard->Finish(&e);
    co_return Fail(e);
  }
  if (deadline) (void)c->SetDeadline(net::kNoDeadline);
  guard->Finish(nullptr);
  co_return r;
}

awaitable<Result<ConnPtr>> Client(net::ConnPtr c, Config cfg, const ClientHelloSpec* spec) {
  HelloParams p;
  p.serverName = cfg.ServerName;
  p.alpn = cfg.NextProtos;
  BK_CO_TRY(auto hello, BuildClientHello(spec ? *spec : DefaultSpec(), p));
  co_return co_await Handshake(std::move(c), std::move(cfg), std::move(hello));
}

}  // namespace bk::tls
