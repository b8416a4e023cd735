/*
 * Forwards dials to the wrapped adapter and ties its lifetime to the connections it hands out. A
 * successful dial stores a shared reference to the wrapper in the connection, if that connection
 * accepts one, so the destructor waits for those connections as well as the owner. Close and the
 * destructor share closed_, which keeps the inner adapter from being closed twice.
 */
#include "engine/adapter/outbound/auto_close.h"

#include "engine/common/async/runtime.h"
#include "engine/log/log.h"

namespace bk::outbound {

std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr inner) {
  return std::make_shared<autoCloseProxyAdapter>(std::move(inner));
}

autoCloseProxyAdapter::~autoCloseProxyAdapter() {
  // Also set when the inner Close failed, so a failed explicit close is not tried again here.
  if (closed_) return;
  // The last holder let go; close on a clean-up task, not on the relay
  // task that dropped the last connection.
  auto inner = inner_;
  // The task captures copies, because this object may be gone when it runs.
  auto name = inner->Name();
  boost::asio::post(async::Runtime::Default().Blocking(), [inner, name] {
    log::Debugln("Closing outdated proxy [{}]", name);
    (void)inner->Close();
  });
}

Status autoCloseProxyAdapter::Close() {
  std::call_once(once_, [this] {
    log::Debugln("Closing outdated proxy [{}]", inner_->Name());
    auto st = inner_->Close();
    if (!st) closeErr_ = st.error();
    closed_ = true;
  });
  // call_once makes concurrent callers wait for the first, so they return the same stored result.
  if (closeErr_) return Fail(*closeErr_);
  return Ok();
}

void autoCloseProxyAdapter::CloseIdle() {
  if (auto* ic = dynamic_cast<IdleCloser*>(inner_.get())) ic->CloseIdle();
}

awaitable<Result<constant::ConnPtr>> autoCloseProxyAdapter::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto c = co_await inner_->DialContext(ctx, metadata);
  if (!c) co_return c;
  if (auto* r = dynamic_cast<AddRefConn*>(c->get())) r->AddRef(shared_from_this());
  co_return c;
}

awaitable<Result<constant::PacketConnPtr>> autoCloseProxyAdapter::ListenPacketContext(ContextPtr ctx,
                                                                                     MetadataPtr metadata) {
  auto c = co_await inner_->ListenPacketContext(ctx, metadata);
  if (!c) co_return c;
  if (auto* r = dynamic_cast<AddRefConn*>(c->get())) r->AddRef(shared_from_this());
  co_return c;
}

}  // namespace bk::outbound
