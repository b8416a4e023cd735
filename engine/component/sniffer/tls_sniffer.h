// Names the host of a TCP connection that starts with a TLS ClientHello,
// from its server_name extension.
#pragma once

#include "engine/component/sniffer/base_sniffer.h"

#include <memory>
#include <string>

namespace bk::component::sniffer {

// The server name of a ClientHello spread over TLS handshake records.
Result<std::string> SniffTLS(Bytes data);
// The server name of one handshake message (also the QUIC CRYPTO stream).
Result<std::string> ReadClientHello(Bytes message);

class TLSSniffer final : public constant::sniffer::Sniffer {
 public:
  explicit TLSSniffer(std::shared_ptr<BaseSniffer> base) : base_(std::move(base)) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const std::byte> data) override { return SniffTLS(AsBytes(data)); }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::TCP; }
  bool SupportPort(std::uint16_t port) const override { return base_->SupportPort(port); }

 private:
  std::shared_ptr<BaseSniffer> base_;
};

}  // namespace bk::component::sniffer
