// Shared pieces of the proxy-protocol outbounds: "host:port" of a server,
// the handshake guard that ties a connection to the dial context, and the
// hook for the TLS client that runs before a proxy protocol.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/constant/context.h"

#include <functional>
#include <memory>
#include <string>

namespace bk::outbound {

// The server in brackets when it holds a colon.
std::string ServerAddr(const std::string& server, int port);

// Arms ctx for the duration of a handshake on c: cancellation closes c
// (and the result becomes the context's error), the context's deadline
// becomes c's deadline until Finish.
class HandshakeGuard {
 public:
  HandshakeGuard(const ContextPtr& ctx, net::ConnPtr c);
  ~HandshakeGuard();
  // Replaces *err by the cancellation error when the guard closed c.
  void Finish(Error* err);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Settings the TLS client hook gets from an outbound.
struct TLSClientOption {
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};

// Runs a plain TLS client handshake over c and returns the TLS stream.
using TLSClientFunc = std::function<net::awaitable<Result<net::ConnPtr>>(ContextPtr, net::ConnPtr)>;
// The client completed from the settings; an error fails the outbound's
// construction.
Result<TLSClientFunc> NewTLSClient(const TLSClientOption& opt);

}  // namespace bk::outbound
