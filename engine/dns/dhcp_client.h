// Nameservers learnt from the DHCP server of an interface ("dhcp://eth0"):
// a DHCPv4 DISCOVER on the interface, the name servers of the first
// matching OFFER, asked all at once. Rediscovered when the interface's
// IPv4 address changes or after an hour; a failed discovery is retried at
// a later interface check with growing back-off.
#pragma once

#include "engine/component/cidr/prefix.h"
#include "engine/dns/client.h"
#include "engine/dns/dns_dialer.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <functional>
#include <list>
#include <mutex>

namespace bk::dns {

// The DHCP exchange: a DISCOVER broadcast on iface, the servers of
// option 6 of the first OFFER with its transaction id. Bounded by ctx.
async::awaitable<Result<std::vector<net::IpAddr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string iface);

struct DhcpSeams {
  // The interface's first IPv4 prefix that is not link-local.
  std::function<Result<component::cidr::Prefix>(const std::string& iface)> IfaceAddr;
  std::function<async::awaitable<Result<std::vector<net::IpAddr>>>(ContextPtr, std::string)> Discover;
  // The dialer of the learnt servers; name is the interface they bind to.
  std::function<DnsDialerPtr(const std::string& name)> Dialer;
  Duration DiscoveryLimit = std::chrono::seconds(60);
};
DhcpSeams DefaultDhcpSeams();

class DhcpClient final : public DnsClient, public std::enable_shared_from_this<DhcpClient> {
 public:
  explicit DhcpClient(std::string iface, DhcpSeams seams = DefaultDhcpSeams());
  std::string Address() const override;
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& query) override;
  void ResetConnection() override;

  int Discoveries() const;

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Discovery {
    std::mutex mu;
    bool finished = false;
    std::list<std::shared_ptr<Signal>> waiters;
  };

  async::awaitable<Result<std::vector<DnsClientPtr>>> resolve(ContextPtr ctx);
  // Under mu_: whether a discovery is due, or the interface error.
  Result<bool> invalidate();
  async::awaitable<void> discover(std::shared_ptr<Discovery> d);

  const std::string iface_;
  const DhcpSeams seams_;
  mutable std::mutex mu_;
  SysTime iface_invalidate_{};
  SysTime dns_invalidate_{};
  std::optional<component::cidr::Prefix> iface_addr_;
  std::shared_ptr<Discovery> done_;
  std::optional<std::vector<DnsClientPtr>> clients_;
  std::optional<Error> err_;
  Duration backoff_{0};
  int discoveries_ = 0;
};

}  // namespace bk::dns
