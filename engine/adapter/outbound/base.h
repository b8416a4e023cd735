// What every outbound adapter builds on: the common settings record, the
// defaults of the adapter interface, and the connection wrappers that carry
// the chain of outbounds a connection passed through.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/common/utils/uuid.h"
#include "engine/component/dialer/dialer.h"
#include "engine/constant/adapters.h"
#include "engine/constant/dns_mode.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bk::outbound {

using constant::awaitable;
using constant::MetadataPtr;

// The outbound adapter: the engine-wide interface plus its dial options and
// the UDP destination resolution it prefers.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  virtual awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// Finds an outbound by name at dial time (the dispatcher's view).
using ProxyLookup = std::function<constant::ProxyAdapterPtr(const std::string& name)>;

// The option keys every proxy entry accepts.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  std::string IPVersion;
  std::string DialerProxy;
  // Filled by the caller of the kind table, never from the document.
  constant::DialerPtr DialerForAPI;
  ProxyLookup TunnelForAPI;
  std::string ProviderName;

  // DialerForAPI, else a dialer through DialerProxy, else the system dialer.
  constant::DialerPtr NewDialer(const std::vector<dialer::Option>& opts) const;
};

struct BaseOption {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type = constant::AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
};

// The base options of a proxy entry: its name, server address and kind with
// the dial settings every entry carries.
BaseOption NewBaseOption(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType type,
                         bool udp = false);

class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  explicit Base(const BaseOption& opt);

  std::string Name() const override { return name_; }
  std::string Addr() const override { return addr_; }
  constant::AdapterType Type() const override { return tp_; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  Status Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<std::string> MarshalJSON() const override;
  std::vector<dialer::Option> DialOptions() const override;
  awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;

  const utils::UUID& Id() const { return id_; }
  constant::DNSPrefer Prefer() const { return prefer_; }
  const constant::DialerPtr& GetDialer() const { return dialer_; }
  void SetDialer(constant::DialerPtr d) { dialer_ = std::move(d); }
  // For outbounds made without a fresh identity.
  void SetId(const utils::UUID& id) { id_ = id; }
  std::shared_ptr<ProxyAdapter> Self() { return shared_from_this(); }

 private:
  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  std::string pdName_;
  bool udp_, xudp_, tfo_, mpTcp_;
  std::string iface_;
  std::int64_t rmark_;
  constant::DNSPrefer prefer_;
  constant::DialerPtr dialer_;
  utils::UUID id_;
};

// "no support"
const Error& ErrNotSupport();

// One IP of host with the family preference, through r.
awaitable<Result<net::IpAddr>> resolveIPWithResolver(ContextPtr ctx, std::string host, constant::DNSPrefer prefer,
                                                     dialer::ResolverPtr r);

// Both wrappers add a to the chains before they are returned.
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a);
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const std::shared_ptr<ProxyAdapter>& a);

// Keeps a reference object alive as long as the connection exists.
class AddRefConn {
 public:
  virtual ~AddRefConn() = default;
  virtual void AddRef(std::shared_ptr<void> ref) = 0;
};

}  // namespace bk::outbound
