// Cipher throughput of the Shadowsocks codecs: AEAD chunks sealed by one
// connection and opened by its peer in memory, stream ciphers the same way,
// and whole datagrams (subkey derivation per datagram).
#include "engine/transport/shadowsocks/core/cipher.h"
#include "engine/transport/shadowsocks/shadowaead/packet.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <vector>

namespace {

namespace ss = bk::transport::shadowsocks;
using bk::net::awaitable;

// Writes append to a buffer that reads drain, so a writer and a reader of
// one stream can run back to back on one thread.
class LoopConn final : public bk::net::Conn {
 public:
  awaitable<bk::Result<std::size_t>> Read(std::span<std::byte> b) override {
    // An empty buffer reports end of stream at once instead of waiting, so a reader must not ask
    // for more than has been written.
    if (pos_ == buf_.size()) co_return bk::Fail(bk::ErrEOF());
    std::size_t n = std::min(b.size(), buf_.size() - pos_);
    std::memcpy(b.data(), buf_.data() + pos_, n);
    pos_ += n;
    // Rewinding once everything is read lets the vector reuse its capacity; without it the buffer
    // would grow with every round.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    co_return n;
  }
  awaitable<bk::Result<std::size_t>> Write(std::span<const std::byte> b) override {
    // Takes the whole span and completes without suspending, so a write is never partial.
    buf_.insert(buf_.end(), b.begin(), b.end());
    co_return b.size();
  }
  bk::Status Close() override { return bk::Ok(); }
  bk::net::AddrPtr LocalAddr() const override { return nullptr; }
  bk::net::AddrPtr RemoteAddr() const override { return nullptr; }
  bk::Status SetReadDeadline(bk::net::Time) override { return bk::Ok(); }
  bk::Status SetWriteDeadline(bk::net::Time) override { return bk::Ok(); }

 private:
  std::vector<std::byte> buf_;
  std::size_t pos_ = 0;
};

// The benchmarks choose methods by index. Entries 0 to 3 must remain AEAD methods, because
// BM_DatagramPackUnpack runs exactly those and uses the result of its cast to AeadCipher
// unchecked.
const char* kMethods[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                          "aes-128-ccm", "aes-128-ctr", "aes-256-cfb", "chacha20-ietf", "rc4-md5"};

void BM_StreamRoundTrip(benchmark::State& state) {
  const char* method = kMethods[state.range(0)];
  state.SetLabel(method);
  auto cipher = ss::core::PickCipher(method, {}, "bench").value();
  auto loop = std::make_shared<LoopConn>();
  // Both codecs wrap the same connection: w only writes and r only reads what w sealed. They live
  // across all rounds, so the start of the stream is paid for once.
  auto w = cipher->StreamConn(loop);
  auto r = cipher->StreamConn(loop);
  std::vector<std::byte> data(64 * 1024, std::byte{0x5a});
  std::vector<std::byte> in(16384 + 16);
  boost::asio::io_context io;
  // The captures live in this lambda object, not in the coroutine frame, so it has to stay in
  // scope until io.run() returns.
  auto task = [&]() -> awaitable<void> {
    for (auto _ : state) {
      (void)co_await w->Write(data);
      std::size_t got = 0;
      // A read returns at most 16,400 bytes, so 64 KiB needs at least four. Reading it all back
      // leaves nothing over for the next round.
      while (got < data.size()) {
        auto n = co_await r->Read(in);
        if (!n) co_return;
        got += *n;
      }
    }
  };
  boost::asio::co_spawn(io, task(), boost::asio::detached);
  io.run();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
// DenseRange includes its upper end, hence the -1: nine methods give 0 to 8.
BENCHMARK(BM_StreamRoundTrip)->DenseRange(0, sizeof(kMethods) / sizeof(kMethods[0]) - 1);

void BM_DatagramPackUnpack(benchmark::State& state) {
  const char* method = kMethods[state.range(0)];
  state.SetLabel(method);
  auto cipher = ss::core::PickCipher(method, {}, "bench").value();
  auto aead = std::dynamic_pointer_cast<const ss::core::AeadCipher>(cipher);
  std::vector<std::byte> payload(1400, std::byte{1});
  std::vector<std::byte> dst(65536);
  for (auto _ : state) {
    auto pkt = ss::shadowaead::Pack(dst, payload, *aead->Aead()).value();
    // Decrypts in place, with the output starting right after the salt inside the same datagram.
    // The packet is overwritten by this, so every round has to pack a new one.
    auto pt = ss::shadowaead::Unpack(pkt.subspan(aead->SaltSize()), pkt, *aead->Aead());
    benchmark::DoNotOptimize(pt);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_DatagramPackUnpack)->DenseRange(0, 3);

}  // namespace
