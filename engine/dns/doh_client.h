// DNS over HTTPS (RFC 8484 GET requests) over HTTP/1.1 or HTTP/2, and plain
// HTTP/1.1 for "http" URLs. One HTTP client with a pool of connections is
// kept while it works and rebuilt after a failure.
#pragma once

#include "engine/dns/client.h"
#include "engine/dns/dns_dialer.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bk::dns {

class DohHttpClient;

class DohClient final : public DnsClient, public std::enable_shared_from_this<DohClient> {
 public:
  // params: "h3", "skip-cert-verify", "name-cert-verify". No network here.
  DohClient(std::string url, DnsDialerPtr dialer, bool prefer_h3, const std::map<std::string, std::string>& params);
  ~DohClient() override;

  std::string Address() const override { return addr_; }
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& query) override;
  void ResetConnection() override;
  Status Close();

  const std::vector<std::string>& HttpVersions() const { return http_versions_; }
  // Connections opened so far, for tests.
  int Dials() const;

 private:
  struct Got {
    std::shared_ptr<DohHttpClient> client;
    bool reused = false;
  };
  Result<Got> getClient();
  // Needs no network: connections are dialled by the requests.
  Result<std::shared_ptr<DohHttpClient>> createClient();
  Result<std::shared_ptr<DohHttpClient>> resetClient(const Error& cause);
  async::awaitable<Result<Message>> exchangeHTTPS(ContextPtr ctx, std::shared_ptr<DohHttpClient> client,
                                                  const Message& query);

  std::string addr_;
  std::string scheme_;
  std::string host_;  // without brackets
  std::string port_;
  std::string authority_;  // host[:port] as written in the URL
  std::string path_;
  std::vector<std::string> http_versions_;
  DnsDialerPtr dialer_;
  bool skip_cert_verify_ = false;
  std::string name_cert_verify_;
  std::string parse_error_;

  // Guards client_; building it never waits, so a plain mutex does.
  std::mutex client_mu_;
  std::shared_ptr<DohHttpClient> client_;
  std::shared_ptr<std::atomic<int>> dials_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace bk::dns
