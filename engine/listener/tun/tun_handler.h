// What the TUN stack hands over: DNS to the hijacked destinations is
// answered here, pings are answered locally or forwarded, rejected UDP
// gets an ICMP error, and everything else goes to the listener bridge.
#pragma once

#include "engine/component/cidr/prefix.h"
#include "engine/listener/handler/handler.h"
#include "engine/listener/tun/system_stack.h"

#include <functional>
#include <memory>
#include <vector>

namespace bk::listener::tun {

// Writes one whole IP packet into the device.
using PacketWriteFunc = std::function<void(std::vector<uint8_t>)>;

class TunHandler final : public ::bk::tun::stack::StackHandler,
                         public TcpConnHandler,
                         public std::enable_shared_from_this<TunHandler> {
 public:
  TunHandler(handler::ListenerHandler bridge, std::vector<net::AddrPort> dns_addr_ports,
             std::vector<component::cidr::Prefix> inet4, std::vector<component::cidr::Prefix> inet6,
             bool disable_icmp_forwarding);

  // The device and the executor its flows live on; before this, UDP is
  // handed over without a rejecter.
  void SetDevice(async::Executor ex, PacketWriteFunc write);

  bool ShouldHijackDns(const net::AddrPort& destination) const;
  bool SkipPingForwardingByAddr(const net::IpAddr& ip) const;
  const handler::ListenerHandler& Bridge() const { return bridge_; }

  void NewTcpConnection(net::ConnPtr conn, const NatFlow& flow) override;
  void NewConnection(std::shared_ptr<::bk::tun::stack::TcpStream> stream) override;
  void NewPacketFlow(std::shared_ptr<::bk::tun::stack::UdpFlow> flow) override;
  Result<std::unique_ptr<::bk::tun::stack::EchoRoute>> PrepareEcho(const ::bk::tun::stack::EchoFlow& flow,
                                                                   ::bk::tun::stack::EchoReply reply) override;

  // A hijacked UDP flow ends after this long without a query.
  static constexpr Duration kHijackIdle = std::chrono::seconds(10);

 private:
  static async::awaitable<void> ServeFlow(std::shared_ptr<TunHandler> self,
                                          std::shared_ptr<::bk::tun::stack::UdpFlow> flow);
  static async::awaitable<void> ServeDnsFlow(std::shared_ptr<TunHandler> self,
                                             std::shared_ptr<::bk::tun::stack::UdpFlow> flow);

  handler::ListenerHandler bridge_;
  std::vector<net::AddrPort> dns_;
  std::vector<component::cidr::Prefix> inet4_, inet6_;
  bool disable_icmp_forwarding_;
  async::Executor ex_;
  PacketWriteFunc write_;
};

}  // namespace bk::listener::tun
