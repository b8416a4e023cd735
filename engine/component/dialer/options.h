// The per-call dial settings, built from a list of options applied in order
// to a zeroed record (a later option overwrites an earlier one).
#pragma once

#include "engine/common/net/conn.h"
#include "engine/component/dialer/resolver.h"
#include "engine/constant/context.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bk::dialer {

// Replaces the platform stream dialer: receives "ip:port" after resolution
// and gets no socket options.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

// Adapts a plain callable to NetDialer; dialing through an empty f throws std::bad_function_call.
class NetDialerFunc final : public NetDialer {
 public:
  using Fn = std::function<awaitable<Result<net::ConnPtr>>(ContextPtr, std::string, std::string)>;
  explicit NetDialerFunc(Fn f) : f_(std::move(f)) {}
  awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    return f_(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  Fn f_;
};

struct option {
  std::string interfaceName;
  bool addrReuse = false;
  std::int64_t routingMark = 0;
  int network = 0;  // 0 both, 4, 6
  int prefer = 0;   // 0 none, 4, 6
  bool tfo = false;
  bool mpTcp = false;
  ResolverPtr resolver;
  NetDialerPtr netDialer;
};

using Option = std::function<void(option&)>;

inline Option WithInterface(std::string name) {
  // The name is copied out of the capture, not moved, so one Option can be applied to several
  // records.
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
inline Option WithRoutingMark(std::int64_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
// Passing false means IPv6 only, not "no restriction": the record gets network = 6. Leaving this
// option out keeps 0, both families.
inline Option WithOnlySingleStack(bool ipv4) {
  return [ipv4](option& o) { o.network = ipv4 ? 4 : 6; };
}
// Ranks the families without excluding one: dualStackDialContext then treats only the IPv4 racer
// as primary. It shares its field with WithPreferIPv6, so the later of the two wins.
inline Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
inline Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
inline Option WithTFO(bool on) {
  return [on](option& o) { o.tfo = on; };
}
inline Option WithMPTCP(bool on) {
  return [on](option& o) { o.mpTcp = on; };
}
inline Option WithResolver(ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
inline Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
inline Option WithAddrReuse(bool on) {
  return [on](option& o) { o.addrReuse = on; };
}
// Replaces the whole record, so whatever earlier options set is lost and only later ones can
// adjust it. {WithTFO(true), WithOption(rec)} ends with rec.tfo, while the reverse order ends with
// tfo = true.
inline Option WithOption(option rec) {
  return [rec = std::move(rec)](option& o) { o = rec; };
}

inline option ApplyOptions(const std::vector<Option>& opts) {
  option o;
  for (const auto& f : opts) f(o);
  return o;
}

}  // namespace bk::dialer
