// Clients that need no configured upstream: the system client (servers of
// the host's resolver configuration), the fixed-rcode client and the
// overlay clients that forward to a registered outbound's DNS.
#pragma once

#include "engine/dns/client.h"
#include "engine/dns/dns_dialer.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace bk::dns {

// "success", "format_error", "server_failure", "name_error",
// "not_implemented", "refused".
std::optional<std::uint16_t> ParseRCodeName(std::string_view name);

class RCodeClient final : public DnsClient {
 public:
  static Result<std::shared_ptr<RCodeClient>> New(std::string_view name);
  std::string Address() const override { return addr_; }
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& query) override;
  bool IsFixedRcode() const override { return true; }

 private:
  RCodeClient(std::uint16_t rc, std::string addr) : rcode_(rc), addr_(std::move(addr)) {}
  std::uint16_t rcode_;
  std::string addr_;
};

class SystemClient final : public DnsClient {
 public:
  // path is the resolver configuration ("/etc/resolv.conf" in production).
  SystemClient(std::string path, DnsDialerPtr dialer, std::vector<DnsClientPtr> default_ns = {});
  std::string Address() const override;
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& query) override;

  Result<std::vector<std::string>> ReadConfig() const;
  // The clients in use, refreshing from the file at most every 5 minutes.
  Result<std::vector<DnsClientPtr>> GetDnsClients();

 private:
  struct Entry {
    std::uint32_t disable_times = 0;
    DnsClientPtr client;
  };
  const std::string path_;
  DnsDialerPtr dialer_;
  std::vector<DnsClientPtr> default_ns_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> clients_;
  SysTime last_flush_{};
  mutable std::vector<DnsClientPtr> last_used_;
  mutable bool last_default_ = false;
};

// Upstream addresses the system client must not use (the TUN inbound's own).
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

// Overlay outbounds register their DNS transport under their name; a
// client naming the outbound looks it up on every query.
enum class OverlayKind { kTailscale, kEasyTier };
std::function<void()> RegisterOverlayDnsClient(OverlayKind kind, const std::string& name, DnsClientPtr client);

class OverlayClient final : public DnsClient {
 public:
  OverlayClient(OverlayKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  std::string Address() const override;
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& query) override;

 private:
  OverlayKind kind_;
  std::string name_;
};

}  // namespace bk::dns
