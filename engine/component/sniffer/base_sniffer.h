// What every protocol sniffer shares: its ports and network, and the
// errors with which sniffers ask for more bytes or give up.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/utils/ranges.h"
#include "engine/constant/network.h"
#include "engine/constant/sniffer/sniffer.h"

#include <cstdint>
#include <span>
#include <vector>

namespace bk::component::sniffer {

using PortRanges = std::vector<utils::Range<std::uint16_t>>;
using Bytes = std::span<const std::uint8_t>;

inline Bytes AsBytes(std::span<const std::byte> b) { return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}; }

const Error& ErrorUnsupportedSniffer();  // "unsupported sniffer"
const Error& ErrorSniffFailed();         // "all sniffer failed"
const Error& ErrNoClue();                // "not enough information for making a decision"
const Error& ErrNotHTTP();               // "not an HTTP"
const Error& ErrHostIsIP();              // "host is ip"
const Error& ErrNotTLS();                // "not TLS header"
const Error& ErrNotClientHello();        // "not client hello"
const Error& ErrNotQUIC();               // "not QUIC"
const Error& ErrNotQUICInitial();        // "not QUIC initial packet"
const Error& ErrQUICDecrypt();           // "QUIC decryption failed"

// "The sniffer must see length bytes from the start before it can decide."
class errNeedAtLeastData final : public ErrorNode {
 public:
  explicit errNeedAtLeastData(std::int64_t length);
  const std::int64_t length;
};

Error NeedAtLeast(std::int64_t length);
// The length asked for, when e is a need answer.
std::optional<std::int64_t> NeedLength(const Error& e);

class BaseSniffer {
 public:
  BaseSniffer(PortRanges ports, constant::NetWork network) : ports_(std::move(ports)), supportNetworkType_(network) {}
  // True when no ports are given or one range holds port.
  bool SupportPort(std::uint16_t port) const;
  constant::NetWork SupportNetwork() const { return supportNetworkType_; }
  Result<std::string> SniffData(std::span<const std::byte>) const { return Fail("TODO"); }

 private:
  PortRanges ports_;
  constant::NetWork supportNetworkType_;
};

}  // namespace bk::component::sniffer
