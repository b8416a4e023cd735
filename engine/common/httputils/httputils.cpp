#include "engine/common/httputils/httputils.h"

namespace bk::httputils {

void SetAddrFromRequest(NetAddr& a, std::string_view remote_text, const net::AddrPtr& local) {
  if (!remote_text.empty()) {
    if (auto hp = net::SplitHostPort(remote_text)) {
      if (auto port = net::ParsePort(hp->second)) {
        net::IpAddr ip;
        if (auto parsed = net::IpAddr::Parse(hp->first)) ip = parsed->Unmap();
        a.remoteAddr = net::MakeTcpAddr(net::AddrPort(ip, *port));
      }
    }
  }
  if (local) a.localAddr = local;
}

}  // namespace bk::httputils
