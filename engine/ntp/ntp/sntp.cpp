/*
 * Measures the clock offset with a single UDP request and reply. Exchange resolves the host, sends
 * a packet with a random nonce, takes local times t1 and t4 around the trip and hands the answer
 * to ParseReply, which checks it and computes the offset. Packet times are 64-bit big-endian
 * numbers with seconds in the upper half and a binary fraction in the lower. Nothing is kept
 * between calls, and failures come back as error results.
 */
#include "engine/ntp/ntp/sntp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <cstring>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::ntp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Seconds from 1900-01-01 to 1970-01-01.
constexpr std::int64_t kNtpEpochOffset = 2'208'988'800;

// The caller must ensure that eight bytes exist from at; ParseReply does so with its length check.
std::uint64_t ReadU64(std::span<const std::uint8_t> d, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | d[at + i];
  return v;
}

}  // namespace

std::uint64_t ToNtpTime(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000 + kNtpEpochOffset;
  std::int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so -1.5 s splits into -1 and -0.5; this turns it into -2 and
  // +0.5.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  std::uint64_t frac = (static_cast<std::uint64_t>(rem) << 32) / 1'000'000'000;
  // The shift drops seconds above 32 bits: Unix second 2'085'978'496 gives 2^32 and is carried as
  // 0, the start of era 1.
  return (static_cast<std::uint64_t>(secs) << 32) | (frac & 0xffffffff);
}

SysTime FromNtpTime(std::uint64_t v) {
  std::int64_t secs = static_cast<std::int64_t>(v >> 32);
  // Era 1 starts in 2036: a small seconds value is after the rollover.
  if ((v >> 63) == 0) secs += std::int64_t{1} << 32;
  std::uint64_t frac = v & 0xffffffff;
  // frac is below 2^32 and 10^9 below 2^30, so the product fits in 64 bits.
  std::int64_t ns = static_cast<std::int64_t>((frac * 1'000'000'000) >> 32);
  auto d = std::chrono::seconds(secs - kNtpEpochOffset) + std::chrono::nanoseconds(ns);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(d));
}

Packet BuildRequest(const std::array<std::uint8_t, 8>& nonce) {
  Packet p{};
  p[0] = (3 << 6) | (4 << 3) | 3;
  // Bytes 40 to 47 are the transmit time, which a server returns in bytes 24 to 31, where
  // ParseReply compares it.
  std::memcpy(p.data() + 40, nonce.data(), nonce.size());
  return p;
}

Result<Reply> ParseReply(std::span<const std::uint8_t> data, const std::array<std::uint8_t, 8>& nonce, SysTime t1,
                         SysTime t4) {
  if (data.size() < kPacketSize) return Failf("invalid NTP reply: {} bytes", data.size());
  int leap = data[0] >> 6;
  int mode = data[0] & 0x7;
  int stratum = data[1];
  if (mode != 4) return Failf("invalid NTP reply: mode {}", mode);
  if (std::memcmp(data.data() + 24, nonce.data(), nonce.size()) != 0) {
    return Fail("invalid NTP reply: originate time does not match the request");
  }
  if (stratum == 0) return Fail("invalid NTP reply: kiss of death");
  if (stratum > 15) return Failf("invalid NTP reply: stratum {}", stratum);
  if (leap == 3) return Fail("invalid NTP reply: server clock not synchronized");
  std::uint64_t rx = ReadU64(data, 32), tx = ReadU64(data, 40);
  // Zero would otherwise be read as the 2036 rollover and give an offset of years.
  if (tx == 0) return Fail("invalid NTP reply: zero transmit time");
  SysTime t2 = FromNtpTime(rx), t3 = FromNtpTime(tx);
  auto ns = [](auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d); };
  Reply r;
  r.transmit = t3;
  // With the server 2 s ahead and 0.1 s each way, t1=0, t2=t3=2.1 and t4=0.2 give (2.1+1.9)/2 = 2.
  // Equal delays cancel out; unequal ones shift the result by half their difference.
  r.offset = (ns(t2 - t1) + ns(t3 - t4)) / 2;
  return r;
}

asio::awaitable<Result<Reply>> Exchange(std::string host, std::uint16_t port, std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rerr || results.empty()) co_return Failf("lookup {}: {}", host, rerr ? rerr.message() : "no address");
  asio::ip::udp::endpoint server = results.begin()->endpoint();

  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(server.protocol(), ec);
  // Connecting makes the kernel drop datagrams from other addresses.
  if (!ec) sock.connect(server, ec);
  if (ec) co_return Failf("dial udp {}: {}", fmt::format("{}:{}", host, port), ec.message());

  std::array<std::uint8_t, 8> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) co_return Fail("ntp: no random bytes");
  Packet req = BuildRequest(nonce);
  // Taken after the lookup, so that its delay does not count as travel time.
  SysTime t1 = DefaultClock().Now();
  auto [serr, sent] = co_await sock.async_send(asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (serr) co_return Failf("write udp: {}", serr.message());

  std::array<std::uint8_t, 512> buf{};
  asio::steady_timer timer(ex);
  timer.expires_after(timeout);
  // The first to finish cancels the other. as_tuple makes a receive error count as finished; as an
  // exception it would leave the wait running until the timer. The timeout covers this wait only,
  // not the lookup.
  auto done = co_await (sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 1) co_return Fail("read udp: i/o timeout");
  auto [rcv_err, n] = std::get<0>(done);
  SysTime t4 = DefaultClock().Now();
  if (rcv_err) co_return Failf("read udp: {}", rcv_err.message());
  co_return ParseReply(std::span<const std::uint8_t>(buf.data(), n), nonce, t1, t4);
}

}  // namespace bk::ntp
