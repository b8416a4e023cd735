// DNS over TLS: a small pool of idle TLS connections, newest reused first.
#pragma once

#include "engine/dns/client.h"
#include "engine/dns/dns_dialer.h"

#include <deque>
#include <map>
#include <mutex>

namespace bk::dns {

// Idle connections only; those busy with a query are not counted, so more may be open at once.
inline constexpr std::size_t kMaxIdleTlsConns = 8;

// Must be owned by a shared_ptr, because ExchangeContext calls shared_from_this.
class TlsClient final : public DnsClient, public std::enable_shared_from_this<TlsClient> {
 public:
  // params: "skip-cert-verify", "name-cert-verify", "disable-reuse".
  TlsClient(std::string_view addr, DnsDialerPtr dialer, const std::map<std::string, std::string>& params);
  ~TlsClient() override;
  std::string Address() const override;
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& query) override;
  void ResetConnection() override;

  std::size_t IdleConns() const;

 private:
  async::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx);
  std::string DialAddress() const;

  std::string host_;
  std::string port_;
  DnsDialerPtr dialer_;
  bool skip_cert_verify_ = false;
  // Taken from "name-cert-verify" and passed to the TLS configuration beside the server name;
  // empty when not configured.
  std::string name_cert_verify_;
  bool disable_reuse_ = false;
  mutable std::mutex access_;
  // Guarded by access_. The newest is at the back, where queries take from; a full pool drops from
  // the front.
  std::deque<net::ConnPtr> connections_;
};

}  // namespace bk::dns
