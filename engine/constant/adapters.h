// How outbounds and proxy groups present themselves to the dispatcher, and
// the connections they hand back. Implementations live with the outbounds;
// every one is called from many connection tasks at once and must be safe
// for that. A Conn or PacketConn has at most one reading and one writing
// task at a time.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"
#include "engine/common/utils/ranges.h"
#include "engine/constant/adapter_type.h"
#include "engine/constant/chain.h"
#include "engine/constant/context.h"
#include "engine/constant/metadata.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bk::constant {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// One latency sample.
struct DelayHistory {
  SysTime Time;
  // Milliseconds; 0 means the test failed.
  std::uint16_t Delay = 0;
};
// {"time": RFC 3339 with fractional seconds when present, "delay": n}
void to_json(nlohmann::json& j, const DelayHistory& h);
void to_json(nlohmann::ordered_json& j, const DelayHistory& h);

// The state of one outbound for one test URL.
struct ProxyState {
  bool Alive = false;
  // Oldest first.
  std::vector<DelayHistory> History;
};
void to_json(nlohmann::json& j, const ProxyState& s);
void to_json(nlohmann::ordered_json& j, const ProxyState& s);

// A summary of an outbound's dial settings.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  // Empty for configured outbounds.
  std::string ProviderName;
  // Empty when it dials directly.
  std::string DialerProxy;
};

class ProxyAdapter;
class Proxy;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;

// What every connection an outbound returns can tell about its route.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's name to Chains and its provider's name (or "")
  // to ProviderChains.
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  // Innermost first.
  virtual Chain Chains() const = 0;
  virtual Chain ProviderChains() const = 0;
  // The host the connection reports as its remote end.
  virtual std::string RemoteDestination() const = 0;
};

// A stream connection returned by an outbound.
class Conn : public net::Conn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

// A datagram connection returned by an outbound.
class PacketConn : public net::EnhancePacketConn, public Connection {
 public:
  // Resolves the destination host to an IP the way this outbound prefers
  // (address family), before a datagram is sent.
  virtual awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// The system dialer and the dialers that dial through a named outbound.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
  virtual awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                             std::string address, net::AddrPort rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// An outbound or proxy group.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  // host:port of the server; empty for built-in outbounds.
  virtual std::string Addr() const = 0;
  // Releases kept transports and multiplexed connections.
  virtual Status Close() = 0;
  virtual awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) = 0;
  // The outbound carries IP packets itself: the dispatcher resolves the
  // host and empties Host before dialling.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  virtual awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) = 0;
  // At least {"type": String(Type())}; plain outbounds add "id".
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  // UDP over a TCP stream.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member it would use (touch also starts its providers'
  // lazy health checks); nullptr for a plain outbound.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// Expected HTTP status codes of a latency test; empty accepts any.
using StatusRanges = utils::IntRanges<std::uint16_t>;

// An outbound with latency tracking.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  // The outbound's general alive state for a URL never tested.
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // One sample per test whatever its URL, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // 0xFFFF when never tested, not alive, or the last sample failed.
  virtual std::uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  // Runs one latency test through the outbound and records it.
  virtual awaitable<Result<std::uint16_t>> URLTest(ContextPtr ctx, std::string url, StatusRanges expected) = 0;
};

inline constexpr std::uint16_t kDelayUnknown = 0xFFFF;

}  // namespace bk::constant
