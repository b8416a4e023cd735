/*
 * Fills a NetAddr from a request's address text or from a connection reported through the context.
 * NewAddrContext and TraceGotConn meet only through the shared key, whose address, not its value,
 * identifies the entry.
 */
#include "engine/common/httputils/httputils.h"

namespace bk::httputils {

void SetAddrFromRequest(NetAddr& a, std::string_view remote_text, const net::AddrPtr& local) {
  if (!remote_text.empty()) {
    if (auto hp = net::SplitHostPort(remote_text)) {
      if (auto port = net::ParsePort(hp->second)) {
        net::IpAddr ip;
        // A host that is not an IP leaves ip invalid, but the port is still stored.
        if (auto parsed = net::IpAddr::Parse(hp->first)) ip = parsed->Unmap();
        a.remoteAddr = net::MakeTcpAddr(net::AddrPort(ip, *port));
      }
    }
  }
  if (local) a.localAddr = local;
}

namespace {
const char kTraceKey = 0;
}  // namespace

ContextPtr NewAddrContext(NetAddr* a, ContextPtr ctx) { return Context::WithValue(std::move(ctx), &kTraceKey, a); }

void TraceGotConn(const ContextPtr& ctx, const net::Conn& c) {
  if (!ctx) return;
  const std::any* v = ctx->Value(&kTraceKey);
  if (v == nullptr) return;
  if (auto* const* a = std::any_cast<NetAddr*>(v); a != nullptr && *a != nullptr) {
    (*a)->localAddr = c.LocalAddr();
    (*a)->remoteAddr = c.RemoteAddr();
  }
}

}  // namespace bk::httputils
