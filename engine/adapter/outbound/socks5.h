// The SOCKS5 outbound: CONNECT for streams and UDP ASSOCIATE for datagrams
// through an upstream SOCKS5 server, with optional user and password and
// optional TLS.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/handshake.h"
#include "engine/transport/socks5/socks5.h"

namespace bk::outbound {

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};

class Socks5 final : public Base {
 public:
  Socks5(const BaseOption& b, Socks5Option opt, TLSClientFunc tls);
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& m);

 private:
  const transport::socks5::ClientCredentials* creds() const { return user_.empty() ? nullptr : &creds_; }
  Socks5Option option_;
  std::string user_, pass_;
  transport::socks5::ClientCredentials creds_;
  TLSClientFunc tls_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& o);

// The destination in SOCKS form: the host when set, else the IP; a host
// longer than 255 bytes cannot be expressed.
Result<transport::socks5::Addr> serializesSocksAddr(const constant::Metadata& m);

awaitable<Result<transport::socks5::Addr>> clientHandshakeContext(ContextPtr ctx, net::ConnPtr c,
                                                                  transport::socks5::AddrView addr,
                                                                  std::uint8_t command,
                                                                  const transport::socks5::ClientCredentials* creds);

// A UDP address for "host:port", the host resolved with the proxy-server
// resolver and the preference.
awaitable<Result<net::AddrPort>> resolveUDPAddr(ContextPtr ctx, std::string network, std::string address,
                                                constant::DNSPrefer prefer);

}  // namespace bk::outbound
