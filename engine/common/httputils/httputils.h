// Addresses for streams carried over HTTP, and closing an HTTP transport.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"
#include "engine/constant/context.h"

#include <string_view>

namespace bk::httputils {

struct NetAddr {
  net::AddrPtr remoteAddr;
  net::AddrPtr localAddr;
  net::AddrPtr RemoteAddr() const { return remoteAddr; }
  net::AddrPtr LocalAddr() const { return localAddr; }
};

// remote_text is the request's remote address ("host:port"); local is the
// server's local address for the request, if known. Fields that cannot be
// filled are left as they were.
void SetAddrFromRequest(NetAddr& a, std::string_view remote_text, const net::AddrPtr& local);

// A child of ctx carrying a trace: when an HTTP client sending a request
// under it obtains its connection (and reports it with TraceGotConn), the
// connection's addresses are stored in a (each time). a must outlive the
// requests.
ContextPtr NewAddrContext(NetAddr* a, ContextPtr ctx);
// Called by HTTP clients once a request has its connection.
void TraceGotConn(const ContextPtr& ctx, const net::Conn& c);

// Calls CloseIdleConnections, CloseHttp2Connections and Close, each where
// the transport has it; results are ignored.
template <class T>
void CloseTransport(T& t) {
  if constexpr (requires { t.CloseIdleConnections(); }) (void)t.CloseIdleConnections();
  if constexpr (requires { t.CloseHttp2Connections(); }) (void)t.CloseHttp2Connections();
  if constexpr (requires { t.Close(); }) (void)t.Close();
}

}  // namespace bk::httputils
