// The server side of the multiplex protocols: reads the protocol request of
// an accepted connection, runs the session and hands every stream, after
// its request, to a handler. The outbound only needs the client; this side
// serves tests, benchmarks and a loopback relay.
#pragma once

#include "engine/transport/mux/protocol.h"
#include "engine/transport/mux/session.h"

#include <functional>

namespace bk::transport::mux {

struct ServerOptions {
  // A TCP stream to destination; the handler writes the stream response
  // (EncodeStreamResponse) before any data. Default: DirectTcp.
  std::function<awaitable<void>(net::ConnPtr stream, net::SocketAddr destination)> tcp;
  // A UDP stream; default: every packet is echoed back to its sender.
  std::function<awaitable<void>(net::ConnPtr stream, StreamRequest request)> udp;
  // What the server reports it can receive in a brutal exchange.
  std::uint64_t brutal_receive_bps = 0;
};

// Serves one underlying connection until it ends.
awaitable<Status> ServeConn(net::ConnPtr conn, ServerOptions opts);

// Dials an IP destination with plain TCP and relays both ways.
awaitable<void> DirectTcp(net::ConnPtr stream, net::SocketAddr destination);
// Answers each packet with the same payload from the address it was sent to.
awaitable<void> EchoUdp(net::ConnPtr stream, StreamRequest request);

}  // namespace bk::transport::mux
