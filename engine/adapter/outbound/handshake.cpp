#include "engine/adapter/outbound/handshake.h"

#include "engine/common/net/addr.h"
#include "engine/common/net/relay.h"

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

void HandshakeGuard::Finish(Error* err) {
  if (!impl_->conn) return;
  if (impl_->guard) impl_->guard->Finish(err);
  if (impl_->deadline) (void)impl_->conn->SetDeadline(net::kNoDeadline);
  impl_->conn.reset();
}

namespace {
std::mutex g_mu;
TLSClientFactory g_factory;
}  // namespace

void SetTLSClientFactory(TLSClientFactory f) {
  std::lock_guard l(g_mu);
  g_factory = std::move(f);
}

Result<TLSClientFunc> NewTLSClient(const TLSClientOption& opt) {
  TLSClientFactory f;
  {
    std::lock_guard l(g_mu);
    f = g_factory;
  }
  if (!f) return Fail("tls client is not available");
  return f(opt);
}

}  // namespace bk::outbound
