// The HTTP outbound: each stream is a CONNECT tunnel through an upstream
// HTTP proxy, optionally inside TLS. No UDP.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/handshake.h"
#include "engine/common/net/buffered_conn.h"

#include <map>

namespace bk::outbound {

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
};

class Http final : public Base {
 public:
  Http(const BaseOption& b, HttpOption opt, TLSClientFunc tls);
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  // TLS (when set) and the CONNECT exchange over an open connection.
  awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& m);
  // The request head sent for a destination, for tests.
  std::string ConnectRequest(const std::string& target) const;

 private:
  awaitable<Status> shakeHand(const constant::Metadata& m, net::Conn& rw, net::BufferedReader& reader);
  std::string user_, pass_;
  TLSClientFunc tls_;
  HttpOption option_;
};

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& o);

// The fixed product token of the CONNECT request.
inline constexpr const char* kHttpUserAgent = "Go-http-client/1.1";

}  // namespace bk::outbound
