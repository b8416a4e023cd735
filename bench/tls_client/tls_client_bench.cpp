// Record protection throughput per suite (compare with `openssl speed -evp
// aes-128-gcm` on the same machine) and full handshakes per second between
// the library's client and server over loopback.
#include "engine/common/net/test_util.h"
#include "engine/transport/tls/fingerprint.h"
#include "engine/transport/tls/record_layer.h"
#include "engine/transport/tls/server.h"

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls {
namespace {

// Measures sealing of full-size records, opening of records sealed beforehand, and complete
// handshakes between a client and a server in one process. The record benchmarks create their
// protectors from fixed key bytes; sealer and opener must use the same keys and go through the
// records in the same order. For the handshakes MakeServer issues a self-signed certificate, and
// the client receives it as PEM and trusts it as its only added root. Both ends then run as
// coroutines on one io_context over a TCP pair.
void BM_Seal(benchmark::State& state) {
  auto suite = *LookupSuite(uint16_t(state.range(0)));
  TrafficKeys k;
  k.key = SecretBytes(Bytes(suite.keyLen, 1));
  k.iv = SecretBytes(Bytes(12, 2));
  auto p = RecordProtector::Create(suite, k).value();
  Bytes data(kMaxPlaintext, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(p.Seal(ContentType::kApplicationData, data));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Seal)->Arg(kAes128GcmSha256)->Arg(kAes256GcmSha384)->Arg(kChaCha20Poly1305Sha256);

void BM_Open(benchmark::State& state) {
  auto suite = *LookupSuite(uint16_t(state.range(0)));
  TrafficKeys k;
  k.key = SecretBytes(Bytes(suite.keyLen, 1));
  k.iv = SecretBytes(Bytes(12, 2));
  auto tx = RecordProtector::Create(suite, k).value();
  Bytes data(kMaxPlaintext, 0x5a);
  std::vector<Bytes> recs;
  for (int i = 0; i < 1024; ++i) recs.push_back(tx.Seal(ContentType::kApplicationData, data));
  for (auto _ : state) {
    state.PauseTiming();
    // TLS derives each nonce from the record's sequence number. The records were sealed as 0 to
    // 1023, so a protector that had already opened them would expect 1024 and reject the first
    // one; every round therefore starts a new one, outside the timing.
    auto rx = RecordProtector::Create(suite, k).value();
    state.ResumeTiming();
    for (auto& r : recs) benchmark::DoNotOptimize(rx.Open(ByteView(r).subspan(kRecordHeaderSize)));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * int64_t(data.size()));
}
BENCHMARK(BM_Open)->Arg(kAes128GcmSha256)->Arg(kChaCha20Poly1305Sha256);

std::shared_ptr<ServerConfig> MakeServer(std::string& certPem) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, the one that permits extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key, makes the certificate
  // self-signed, so it can serve as the client's root.
  X509_set_issuer_name(x, name);
  // Carries the name that the client sets as ServerName; the two have to agree.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:bench.test");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers all fields set above.
  X509_sign(x, key, EVP_sha256());
  auto cfg = std::make_shared<ServerConfig>();
  cfg->Chain = sk_X509_new_null();
  // The stack stores the bare pointer without taking a reference. Certificate and key now belong
  // to the config, so neither is freed here.
  sk_X509_push(cfg->Chain, x);
  cfg->Key = key;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &p);
  certPem.assign(p, size_t(n));
  BIO_free(b);
  return cfg;
}

void BM_Handshake(benchmark::State& state) {
  std::string pem;
  auto scfg = MakeServer(pem);
  Config ccfg;
  ccfg.ServerName = "bench.test";
  ccfg.RootCAs = ca::CertPool(X509_STORE_new(), ca::StoreDeleter{});
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509_STORE_add_cert(ccfg.RootCAs.get(), x);
  // The store holds its own reference, so this one can be dropped.
  X509_free(x);
  bool chrome = state.range(0) == 1;
  auto spec = SpecFor(GetFingerprint("chrome").first).value();
  boost::asio::io_context io;
  for (auto _ : state) {
    auto ok = net::testing::RunCo(io, [&]() -> net::awaitable<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      // A new connection per round, so setting up TCP is part of the measured time.
      auto [a, s] = co_await net::testing::TcpPair();
      net::ConnPtr ca = a, cb = s;
      // The && runs both sides concurrently. Awaiting one after the other would hang, since each
      // waits for messages from its peer. A null spec is passed when the argument is 0.
      auto [c, v] = co_await (Client(ca, ccfg, chrome ? &spec : nullptr) && Server(cb, scfg));
      co_return c.has_value() && v.has_value();
    }());
    if (!ok) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Handshake)->Arg(0)->Arg(1)->ArgNames({"chrome"});

}  // namespace
}  // namespace bk::tls

BENCHMARK_MAIN();
