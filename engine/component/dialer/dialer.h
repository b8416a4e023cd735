// The engine's socket factory: resolves "host:port", races the addresses
// (race.h) and applies interface binding, routing mark, keep-alive,
// multipath and fast open to every socket it makes.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"
#include "engine/component/dialer/options.h"
#include "engine/constant/adapters.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bk::dialer {

// Names the physical interface for a destination (installed by the TUN
// device); an empty name means none.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const net::IpAddr& ip) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// Process-wide settings, read on every dial.
void SetConcurrentDial(bool on);
bool ConcurrentDial();
void SetGlobalInterfaceName(std::string name);
std::string GlobalInterfaceName();
void SetGlobalInterfaceFinder(InterfaceFinderPtr f);
InterfaceFinderPtr GlobalInterfaceFinder();
void SetGlobalRoutingMark(std::int32_t mark);
std::int32_t GlobalRoutingMark();
struct KeepAliveSettings {
  bool disabled = false;
  std::chrono::seconds idle{0};      // 0: 15 s
  std::chrono::seconds interval{0};  // 0: 15 s
};
void SetKeepAlive(KeepAliveSettings k);
KeepAliveSettings KeepAlive();

awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                            const std::vector<Option>& opts);
// rAddrPort steers interface selection only; it may be unset.
awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                   net::AddrPort rAddrPort, const std::vector<Option>& opts);
awaitable<Result<net::ListenerPtr>> Listen(ContextPtr ctx, std::string network, std::string address,
                                           const std::vector<Option>& opts);

// A dialer holding one option record. Copies are independent.
class Dialer final : public constant::Dialer {
 public:
  explicit Dialer(option opt) : Opt(std::move(opt)) {}
  awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                     net::AddrPort rAddrPort) override;
  option Opt;
};
std::shared_ptr<Dialer> NewDialer(const std::vector<Option>& opts);


// True for addresses on which interface binding and the mark apply.
bool IsGlobalUnicast(const net::IpAddr& ip);

// What the single-address dial decided for a socket, for tests.
struct SocketPlan {
  std::string bindInterface;  // empty: none
  std::int64_t mark = 0;      // 0: none
};
SocketPlan PlanDialSocket(const option& o, const net::IpAddr& ip);

// A local address of the named interface for talking to destination: a TCP
// address for "tcp*" networks, a UDP one for "udp*"; "tcp4"/"udp4" pick
// IPv4, "tcp6"/"udp6" IPv6, others the destination's family.
Result<net::AddrPtr> LookupLocalAddrFromIfaceName(const std::string& ifaceName, const std::string& network,
                                                  const net::IpAddr& destination, std::uint16_t port);

// Socket control for ICMP sockets: only the global interface (or the
// finder's) and the global mark apply, with the same skip rule as dials.
Status ICMPControl(int fd, const net::IpAddr& destination);

// The single-address dial: every strategy ends here for each address.
awaitable<Result<net::ConnPtr>> dialContext(ContextPtr ctx, std::string network, net::IpAddr ip, std::string port,
                                            const option& opt);

}  // namespace bk::dialer
