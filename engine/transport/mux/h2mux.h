// h2mux: each stream is an HTTP/2 CONNECT request on one connection
// (nghttp2 does the framing, HPACK and flow control). The client sends
// ":method: CONNECT" with ":authority: localhost"; the server answers 200.
#pragma once

#include "engine/transport/mux/session.h"

namespace bk::transport::mux::h2mux {

// The reader task starts at once; the client sends its preface first.
SessionPtr NewSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client);

}  // namespace bk::transport::mux::h2mux
