// The contract of the TLS, HTTP and QUIC sniffers.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/constant/metadata.h"
#include "engine/constant/network.h"
#include "engine/constant/tunnel.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace bk::constant::sniffer {

// Reports the host a multi-packet sniffer found for a flow.
using ReplaceDomain = std::function<void(MetadataPtr metadata, const std::string& host)>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  // The host name found in the first bytes.
  virtual Result<std::string> SniffData(std::span<const std::byte> data) = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(std::uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  // Wraps a flow's sender so the sniffer sees several datagrams.
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace bk::constant::sniffer
