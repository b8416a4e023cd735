/*
 * Carries TCP and UDP destinations as streams over a pool of multiplexed connections. DialTcp and
 * ListenPacket both go through OpenStream, which drops closed sessions and lets Choose pick one by
 * stream count, or has NewConnection dial, send the protocol request and build a session. With
 * brutal enabled, a new session trades rates with the server before it joins the pool. choose_mu_
 * serialises whole choices across suspension points, while mu_ guards the session list and is not
 * held over a co_await.
 */
#include "engine/transport/mux/client.h"

#include "engine/transport/mux/h2mux.h"
#include "engine/transport/mux/smux.h"
#include "engine/transport/mux/yamux.h"

#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace bk::transport::mux {

namespace {

// The kernel's option number for the brutal parameters.
constexpr int kTcpBrutalParams = 23301;
// Passed to the kernel as raw bytes: packed keeps it at 12 bytes, where normal alignment would pad
// it to 16.
struct BrutalParams {
  std::uint64_t rate;       // bytes per second
  std::uint32_t cwnd_gain;  // tenths
} __attribute__((packed));

// The dialled connection may itself be a wrapper, so this walks down the Upstream chain and
// returns the first non-negative handle, or -1 when no layer has one.
int FindSocket(const net::Unwrappable* c) {
  for (const net::Unwrappable* u = c; u != nullptr; u = u->Upstream()) {
    if (auto* conn = dynamic_cast<const net::Conn*>(u); conn && conn->NativeHandle() >= 0) return conn->NativeHandle();
    if (auto* nc = u->NetConn(); nc && nc->NativeHandle() >= 0) return nc->NativeHandle();
  }
  return -1;
}

Status SetBrutal(const net::Conn& c, std::uint64_t rate) {
  int fd = FindSocket(&c);
  if (fd < 0) return Fail("brutal: the underlying connection is not a TCP socket");
  const char name[] = "brutal";
  // The length leaves out the terminating NUL. The parameter option below belongs to the brutal
  // algorithm, so the algorithm has to be selected first.
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, sizeof(name) - 1) != 0)
    return Failf("brutal: set congestion control: {}", std::strerror(errno));
  // A gain of 20 tenths is a factor of 2.0.
  BrutalParams p{rate, 20};
  if (setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &p, sizeof(p)) != 0)
    return Failf("brutal: set parameters: {}", std::strerror(errno));
  return Ok();
}

// Most significant byte first: 2,000,000 becomes 00 00 00 00 00 1E 84 80.
void PutBE64(std::vector<std::byte>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(std::byte(v >> (8 * i)));
}

// Tells the server what we can receive and learns what it can; the send
// rate is the smaller of ours and its receive rate.
awaitable<Result<std::uint64_t>> ExchangeBrutal(Session& s, const BrutalOptions& b) {
  BK_CO_TRY(auto stream, co_await s.Open());
  StreamRequest req;
  req.destination = net::SocketAddr::FromHost(kBrutalExchangeDomain, 0);
  BK_CO_TRY(auto out, EncodeStreamRequest(req));
  PutBE64(out, b.receive_bps);
  BK_CO_CHECK(co_await net::WriteAll(*stream, out));
  std::array<std::byte, 1> ok;
  BK_CO_CHECK(co_await net::ReadFull(*stream, ok));
  // Zero is the refusal here and an error text follows it; after any other value come the eight
  // bytes of the server's rate.
  if (ok[0] == std::byte{0}) {
    auto st = co_await ReadStreamResponse(*stream);  // the error text, as a failed response
    (void)stream->Close();
    co_return Fail(Error::Wrap("brutal: the server refused", st ? Error("no reason") : st.error()));
  }
  std::array<std::byte, 8> rate;
  BK_CO_CHECK(co_await net::ReadFull(*stream, rate));
  (void)stream->Close();
  std::uint64_t server_rx = 0;
  for (auto x : rate) server_rx = server_rx << 8 | std::uint64_t(x);
  std::uint64_t send = b.send_bps;
  // A server rate of 0 sets no limit. With 5,000,000 of our own, a reply of 1,000,000 gives
  // 1,000,000 and a reply of 0 leaves 5,000,000.
  if (server_rx > 0 && server_rx < send) send = server_rx;
  co_return send;
}

}  // namespace

Result<SessionPtr> NewClientSession(boost::asio::any_io_executor ex, net::ConnPtr c, Protocol p) {
  switch (p) {
    case Protocol::kSmux:
      return smux::NewSession(ex, std::move(c), true, 1);
    case Protocol::kYamux:
      return yamux::NewSession(ex, std::move(c), true);
    case Protocol::kH2Mux:
      return h2mux::NewSession(ex, std::move(c), true);
  }
  return Fail("unknown protocol");
}

Result<SessionPtr> NewServerSession(boost::asio::any_io_executor ex, net::ConnPtr c, Protocol p) {
  switch (p) {
    case Protocol::kSmux:
      return smux::NewSession(ex, std::move(c), false, 0);
    case Protocol::kYamux:
      return yamux::NewSession(ex, std::move(c), false);
    case Protocol::kH2Mux:
      return h2mux::NewSession(ex, std::move(c), false);
  }
  return Fail("unknown protocol");
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  // NewConnection calls the dialer without testing it, so an empty one has to be refused here.
  if (!opts.dial) return Fail("multiplex client needs a dialer");
  if (opts.max_streams == 0 && opts.max_connections == 0) opts.min_streams = 8;
  return std::shared_ptr<Client>(new Client(std::move(opts)));
}

Client::~Client() { (void)Reset(); }

std::optional<std::size_t> Client::Choose(const ClientOptions& o, const std::vector<std::size_t>& streams,
                                          std::size_t live) {
  // Brutal keeps to the first usable connection whatever its load, and ignores the stream and
  // connection limits.
  if (o.brutal.enabled) {
    if (live > 0 && !streams.empty()) return 0;
    return std::nullopt;
  }
  if (streams.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < streams.size(); ++i)
    if (streams[i] < streams[best]) best = i;
  std::size_t n = streams[best];
  // An idle connection is taken before either limit is looked at.
  if (n == 0) return best;
  if (o.max_connections > 0) {
    // With at most 2 connections and min_streams 4, a single connection holding 2 streams is
    // reused, but at 4 streams a second one is opened. Once the connection limit is reached the
    // least loaded one is used, and max_streams plays no part.
    if (live < static_cast<std::size_t>(o.max_connections) && n >= static_cast<std::size_t>(o.min_streams))
      return std::nullopt;
    return best;
  }
  // Without a connection limit, max_streams 0 means that a busy connection is not shared.
  if (o.max_streams == 0 || n >= static_cast<std::size_t>(o.max_streams)) return std::nullopt;
  return best;
}

std::size_t Client::NumConnections() const {
  std::lock_guard l(mu_);
  std::size_t n = 0;
  for (auto& s : sessions_) n += !s->IsClosed();
  return n;
}

Status Client::Reset() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard l(mu_);
    // Taking the whole list out first lets the sessions be closed without holding mu_.
    all.swap(sessions_);
  }
  for (auto& s : all) (void)s->Close();
  return Ok();
}

awaitable<Result<SessionPtr>> Client::NewConnection(ContextPtr ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [dctx, cancel] = Context::WithTimeout(ctx, opts_.tcp_timeout);
  auto conn = co_await opts_.dial(dctx);
  cancel();
  if (!conn) co_return Fail(conn.error());
  net::ConnPtr c = *conn;
  Request req{static_cast<std::uint8_t>(opts_.padding ? 1 : 0), opts_.protocol, opts_.padding};
  // This request tells the server whether padding follows, so it goes out on the bare connection
  // and the padding wrapper is put on afterwards.
  auto st = co_await net::WriteAll(*c, EncodeRequest(req));
  if (!st) {
    (void)c->Close();
    co_return Fail(st.error());
  }
  net::ConnPtr raw = c;
  if (opts_.padding) c = NewPaddingConn(c);
  auto s = NewClientSession(ex, c, opts_.protocol);
  if (!s) {
    (void)c->Close();
    co_return Fail(s.error());
  }
  if (opts_.brutal.enabled) {
    // The exchange needs a stream, so it can run only once the session exists. The socket options
    // go to the connection as it was before padding.
    auto rate = co_await ExchangeBrutal(**s, opts_.brutal);
    Status set = rate ? SetBrutal(*raw, *rate) : Status(Fail(rate.error()));
    if (!set) {
      (void)(*s)->Close();
      co_return Fail(set.error());
    }
  }
  co_return *s;
}

awaitable<Result<net::ConnPtr>> Client::OpenStream(ContextPtr ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  async::AsyncMutex* choose;
  {
    std::lock_guard l(mu_);
    if (!choose_mu_) choose_mu_ = std::make_unique<async::AsyncMutex>(ex);
    choose = choose_mu_.get();
  }
  // Held until the stream is open, so the next caller sees both a new session and the stream just
  // added to it.
  auto guard = co_await choose->Lock();
  SessionPtr chosen;
  {
    std::lock_guard l(mu_);
    std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
    std::vector<SessionPtr> open;
    std::vector<std::size_t> counts;
    for (auto& s : sessions_) {
      // Sessions skipped here still count as live. open and counts grow together, so the index
      // from Choose fits both.
      if (!opts_.brutal.enabled && !s->CanTakeNewRequest()) continue;
      open.push_back(s);
      counts.push_back(s->NumStreams());
    }
    if (auto i = Choose(opts_, counts, sessions_.size())) chosen = open[*i];
  }
  if (!chosen) {
    BK_CO_TRY(chosen, co_await NewConnection(ctx));
    std::lock_guard l(mu_);
    sessions_.push_back(chosen);
  }
  auto stream = co_await chosen->Open();
  if (!stream) co_return Fail(stream.error());
  co_return *stream;
}

awaitable<Result<net::ConnPtr>> Client::DialTcp(ContextPtr ctx, net::SocketAddr destination) {
  BK_CO_TRY(auto stream, co_await OpenStream(ctx));
  StreamRequest req;
  req.destination = std::move(destination);
  auto c = NewClientStream(stream, std::move(req));
  if (!c) co_return Fail("invalid destination address");
  co_return c;
}

awaitable<Result<net::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx, net::SocketAddr destination) {
  BK_CO_TRY(auto stream, co_await OpenStream(ctx));
  StreamRequest req;
  req.udp = true;
  req.packet_addr = true;
  req.destination = std::move(destination);
  auto c = NewClientPacketStream(stream, std::move(req));
  if (!c) co_return Fail("invalid destination address");
  co_return c;
}

}  // namespace bk::transport::mux
