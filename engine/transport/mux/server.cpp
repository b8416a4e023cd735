/*
 * Serves the streams of one multiplexed connection. ServeConn reads the opening request, builds
 * the session on top and starts a ServeStream task per accepted stream, which reads the stream's
 * own request and picks a handler. The chosen handler owes the client a stream response before any
 * data; DirectTcp and EchoUdp do this themselves and stand in when the options name no handler.
 */
#include "engine/transport/mux/server.h"

#include "engine/common/async/runtime.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/transport/mux/client.h"

#include <boost/asio/this_coro.hpp>

namespace bk::transport::mux {

namespace {

awaitable<void> ServeStream(net::ConnPtr stream, ServerOptions opts) {
  auto req = co_await ReadStreamRequest(*stream);
  if (!req) {
    (void)stream->Close();
    co_return;
  }
  if (!req->udp && req->destination.IsFqdn() && req->destination.Fqdn() == kBrutalExchangeDomain) {
    std::array<std::byte, 8> rate;
    if (co_await net::ReadFull(*stream, rate)) {
      std::vector<std::byte> out{std::byte{1}};
      // Big-endian after the leading 1: a rate of 0x0102 goes out as 01, six zero bytes, 01 02.
      for (int i = 7; i >= 0; --i) out.push_back(std::byte(opts.brutal_receive_bps >> (8 * i)));
      (void)co_await net::WriteAll(*stream, out);
    }
    (void)stream->Close();
    co_return;
  }
  if (req->udp && opts.udp) {
    co_await opts.udp(stream, *req);
  } else if (req->udp) {
    co_await EchoUdp(stream, *req);
  } else if (opts.tcp) {
    co_await opts.tcp(stream, req->destination);
  } else {
    co_await DirectTcp(stream, req->destination);
  }
}

}  // namespace

awaitable<Status> ServeConn(net::ConnPtr conn, ServerOptions opts) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto req = co_await ReadRequest(*conn);
  if (!req) {
    (void)conn->Close();
    co_return Fail(req.error());
  }
  // The request itself is read bare, since its flag decides on padding. The session must be built
  // on the wrapper, or it would take record headers for frames.
  if (req->padding) conn = NewPaddingConn(conn);
  BK_CO_TRY(auto session, NewServerSession(ex, conn, req->protocol));
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) {
      (void)session->Close();
      co_return Ok();
    }
    // A task per stream keeps a slow handler from holding up Accept; opts is copied into it.
    async::Spawn(ex, ServeStream(*s, opts));
  }
}

awaitable<void> DirectTcp(net::ConnPtr stream, net::SocketAddr destination) {
  if (!destination.IsIP()) {
    (void)co_await net::WriteAll(*stream, EncodeStreamResponse("only IP destinations are served"));
    (void)stream->Close();
    co_return;
  }
  auto up = co_await net::DialTcp(destination.AddrPort());
  if (!up) {
    (void)co_await net::WriteAll(*stream, EncodeStreamResponse(up.error().Message()));
    (void)stream->Close();
    co_return;
  }
  // Success is reported only after the dial, so that a failed dial can still reach the client as
  // an error message.
  if (!co_await net::WriteAll(*stream, EncodeStreamResponse(std::nullopt))) {
    (void)stream->Close();
    (void)(*up)->Close();
    co_return;
  }
  co_await net::Relay(stream, *up);
}

awaitable<void> EchoUdp(net::ConnPtr stream, StreamRequest request) {
  if (!co_await net::WriteAll(*stream, EncodeStreamResponse(std::nullopt))) {
    (void)stream->Close();
    co_return;
  }
  for (;;) {
    auto pkt = co_await ReadPacket(*stream, request.packet_addr, request.destination);
    if (!pkt) break;
    auto out = EncodePacket(pkt->first, request.packet_addr ? &pkt->second : nullptr);
    if (!out || !co_await net::WriteAll(*stream, *out)) break;
  }
  (void)stream->Close();
}

}  // namespace bk::transport::mux
