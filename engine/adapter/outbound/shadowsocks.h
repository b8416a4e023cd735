// The Shadowsocks outbound: a cipher method chosen by name, at most one
// plug-in under it (here simple-obfs; the others are refused as
// unsupported), and UDP either as Shadowsocks datagrams or over a stream.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/handshake.h"
#include "engine/transport/shadowsocks/core/cipher.h"

#include <map>
#include <string>

namespace bk::outbound {

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  // plugin-opts, values as text (the plug-in records take them weakly typed).
  std::map<std::string, std::string> PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
};

struct simpleObfsOption {
  std::string Mode;
  std::string Host;
};

class ShadowSocks final : public Base {
 public:
  ShadowSocks(const BaseOption& b, ShadowSocksOption opt, transport::shadowsocks::core::CipherPtr method,
              std::string obfsMode, simpleObfsOption obfs);

  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  constant::ProxyInfo ProxyInfo() const override;
  awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& m);

  const ShadowSocksOption& Option() const { return option_; }

 private:
  ShadowSocksOption option_;
  transport::shadowsocks::core::CipherPtr method_;
  std::string obfsMode_;
  simpleObfsOption obfsOption_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& o);

// The reserved stream destinations of UDP over TCP, versions 1 and 2.
inline constexpr const char* kUoTMagicAddressV1 = "sp.udp-over-tcp.arpa";
inline constexpr const char* kUoTMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";

}  // namespace bk::outbound
