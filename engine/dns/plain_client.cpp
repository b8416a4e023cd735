/*
 * Sends one DNS query to one upstream and returns the answer that carries the same id.
 * ExchangeContext dials and hands the connection to ExchangeOverConn; a truncated UDP answer makes
 * it dial again and repeat the query with stream framing. During an exchange a timer and a stop
 * callback share a Watchdog with the main path: the first to fire records its reason and closes
 * the connection, and the read or write that then fails is reported under that reason.
 */
#include "engine/dns/plain_client.h"

#include "engine/common/net/addr.h"
#include "engine/dns/msg.h"
#include "engine/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <stop_token>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

namespace asio = boost::asio;
using namespace dnsmsg;

namespace {

// Loops because a stream read may return fewer bytes than asked for. An empty span returns Ok
// without reading, so a zero length prefix gives an empty body. Relies on Read reporting end of
// stream as an error, since a zero count makes no progress.
async::awaitable<Status> ReadExactly(net::Conn& c, std::span<std::byte> b) {
  std::size_t got = 0;
  while (got < b.size()) {
    auto n = co_await c.Read(b.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Ok();
}

// Closes the connection when the limit passes or the context ends, and
// remembers which of the two it was.
struct Watchdog {
  // Leaves 0 at most once, by compare-exchange, so the first cause is the one reported.
  std::atomic<int> why{0};  // 1 timeout, 2 context
  // Tells a timer that wakes after the exchange to leave the connection alone.
  std::atomic<bool> done{false};
};

}  // namespace

async::awaitable<Result<Message>> ExchangeOverConn(ContextPtr ctx, net::ConnPtr conn, bool stream,
                                                   const Message& query, Duration limit) {
  auto dog = std::make_shared<Watchdog>();
  auto ex = co_await asio::this_coro::executor;
  auto stop_timer = std::make_shared<asio::cancellation_signal>();
  // The task keeps the signal alive as long as its slot is bound.
  auto timer = [dog, conn, limit, keep = stop_timer]() -> async::awaitable<void> {
    bool slept = co_await DefaultClock().Sleep(limit);
    if (slept && !dog->done.load()) {
      int expected = 0;
      if (dog->why.compare_exchange_strong(expected, 1)) conn->Close();
    }
  };
  asio::co_spawn(ex, std::move(timer), asio::bind_cancellation_slot(stop_timer->slot(), asio::detached));
  // If the context has already ended, the callback runs inside this constructor, so the write
  // below meets a closed connection and fails with the context's error.
  std::stop_callback on_done(ctx->Done(), [dog, conn] {
    int expected = 0;
    if (dog->why.compare_exchange_strong(expected, 2)) conn->Close();
  });
  // Runs on every way out of the coroutine. It sets done before stopping the timer, so a timer
  // already past its sleep sees the flag; without the stop, the timer task would hold the
  // connection until the limit passes.
  struct Finish {
    std::shared_ptr<Watchdog> dog;
    std::shared_ptr<asio::cancellation_signal> stop;
    ~Finish() {
      dog->done = true;
      stop->emit(asio::cancellation_type::terminal);
    }
  } finish{dog, stop_timer};

  // A closed connection makes the pending call fail with an error of its own; this swaps it for
  // the timeout or the context's error when the watchdog did the closing.
  auto failure = [&](const Error& e) -> Error {
    if (dog->why.load() == 1) return Error::Timeout("i/o timeout");
    if (dog->why.load() == 2) {
      if (auto err = ctx->Err()) return *err;
    }
    return e;
  };

  auto packed = query.Pack();
  if (!packed) co_return Fail(packed.error());
  if (stream) {
    // Big-endian length: 300 bytes give 1 and 44. It goes into the same buffer, so one Write
    // carries prefix and message.
    std::uint8_t len[2] = {static_cast<std::uint8_t>(packed->size() >> 8), static_cast<std::uint8_t>(packed->size())};
    packed->insert(packed->begin(), len, len + 2);
  }
  auto w = co_await conn->Write(std::as_bytes(std::span(*packed)));
  if (!w) co_return Fail(failure(w.error()));

  if (stream) {
    std::array<std::byte, 2> len_bytes;
    auto r = co_await ReadExactly(*conn, len_bytes);
    if (!r) co_return Fail(failure(r.error()));
    std::size_t len = static_cast<std::size_t>(std::to_integer<unsigned>(len_bytes[0]) << 8 |
                                               std::to_integer<unsigned>(len_bytes[1]));
    std::vector<std::byte> body(len);
    r = co_await ReadExactly(*conn, body);
    if (!r) co_return Fail(failure(r.error()));
    auto m = Message::Unpack(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!m) co_return Fail(m.error());
    // Nobody else shares this stream exchange, so a foreign id is an error here, while the
    // datagram loop below reads on.
    if (m->header.id != query.header.id) co_return Fail("dns: id mismatch");
    co_return std::move(*m);
  }
  // Payload size the answer may use: 4096, or more when the query asks.
  std::size_t size = 4096;
  // An advertised 1232 still leaves 4096; 8192 raises the buffer to 8192.
  if (const RR* opt = query.Opt(); opt && opt->rclass > 511) size = std::max<std::size_t>(size, opt->rclass);
  std::vector<std::byte> buf(size);
  // Skipped datagrams do not restart the limit, so the watchdog still bounds the whole loop.
  while (true) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return Fail(failure(n.error()));
    auto m = Message::Unpack(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), *n));
    if (!m) co_return Fail(m.error());
    if (m->header.id != query.header.id) continue;  // a late answer to someone else's query
    co_return std::move(*m);
  }
}

// An address that does not split leaves host and port empty, and no error is raised here.
PlainClient::PlainClient(std::string_view addr, std::string_view network, DnsDialerPtr dialer)
    : dialer_(std::move(dialer)), schema_(network.starts_with("tcp") ? "tcp" : "udp") {
  if (auto hp = net::SplitHostPort(addr)) {
    host_ = hp->first;
    port_ = hp->second;
  }
}

std::string PlainClient::DialAddress() const { return net::JoinHostPort(host_, port_); }

std::string PlainClient::Address() const { return fmt::format("{}://{}", schema_, DialAddress()); }

async::awaitable<Result<Message>> PlainClient::ExchangeContext(ContextPtr ctx, const Message& query) {
  auto conn = co_await dialer_->DialContext(ctx, schema_, DialAddress());
  if (!conn) co_return Fail(conn.error());
  // Holds the first connection until the whole call returns, TCP retry included. The watchdog may
  // have closed it before, so Close has to accept a second call.
  struct CloseOnExit {
    net::ConnPtr c;
    ~CloseOnExit() { c->Close(); }
  } close_first{*conn};
  auto answer = co_await ExchangeOverConn(ctx, *conn, schema_ == "tcp", query);
  if (!answer || schema_ != "udp" || !answer->header.truncated) co_return answer;

  log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host_, port_,
               query.question.empty() ? std::string() : QuestionKey(query.question[0]));
  auto tcp = co_await dialer_->DialContext(ctx, "tcp", DialAddress());
  if (!tcp) {
    co_return Fail(Error(std::make_shared<TruncatedAnswerError>(std::move(*answer), tcp.error())));
  }
  CloseOnExit close_second{*tcp};
  // This exchange starts a fresh time limit. If it fails, its own error is returned and the
  // truncated answer is dropped.
  co_return co_await ExchangeOverConn(ctx, *tcp, true, query);
}

}  // namespace bk::dns
