/*
 * Ties a connection to its dial context while a proxy handshake runs, and builds the TLS client
 * that may run before it. The guard is armed on construction and released by Finish, or by the
 * destructor on an early exit.
 */
#include "engine/adapter/outbound/handshake.h"

#include "engine/common/net/addr.h"
#include "engine/common/net/relay.h"
#include "engine/component/ca/tls_client.h"

#include <mutex>

namespace bk::outbound {

std::string ServerAddr(const std::string& server, int port) { return net::JoinHostPort(server, std::to_string(port)); }

struct HandshakeGuard::Impl {
  net::ConnPtr conn;
  std::unique_ptr<net::ConnContextGuard> guard;
  bool deadline = false;
};

HandshakeGuard::HandshakeGuard(const ContextPtr& ctx, net::ConnPtr c) : impl_(std::make_unique<Impl>()) {
  impl_->conn = c;
  impl_->guard = net::SetupContextForConn(ctx->Done(), c);
  if (auto dl = ctx->Deadline()) {
    (void)c->SetDeadline(*dl);
    impl_->deadline = true;
  }
}

HandshakeGuard::~HandshakeGuard() { Finish(nullptr); }

// The first call releases conn, so later ones, including the destructor's, return at once. The
// deadline is cleared only if the constructor set one; otherwise the handshake's limit would cut
// off the established connection.
void HandshakeGuard::Finish(Error* err) {
  if (!impl_->conn) return;
  if (impl_->guard) impl_->guard->Finish(err);
  if (impl_->deadline) (void)impl_->conn->SetDeadline(net::kNoDeadline);
  impl_->conn.reset();
}

Result<TLSClientFunc> NewTLSClient(const TLSClientOption& o) {
  ca::Option opt;
  opt.ServerName = o.ServerName;
  opt.InsecureSkipVerify = o.SkipCertVerify;
  opt.Fingerprint = o.Fingerprint;
  opt.NameCertVerify = o.NameCertVerify;
  opt.Certificate = o.Certificate;
  opt.PrivateKey = o.PrivateKey;
  BK_TRY(auto cfg, ca::GetTLSConfig(opt));
  return TLSClientFunc([cfg](ContextPtr ctx, net::ConnPtr c) { return ca::Client(std::move(ctx), cfg, std::move(c)); });
}

}  // namespace bk::outbound
