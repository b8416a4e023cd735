// Stops traffic that a direct outbound sent from coming back into the
// engine as a new inbound connection: the outbound's local endpoints are
// remembered while its connections are open, and an inbound connection
// that starts at one of them is refused.
#pragma once

#include "engine/constant/adapters.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace bk::loopback {

// "reject loopback connection"
const Error& ErrReject();

// True when DISABLE_LOOPBACK_DETECTOR (read once) holds a true value.
bool Disabled();

class Detector : public std::enable_shared_from_this<Detector> {
 public:
  // nullptr when the detector is switched off.
  static std::shared_ptr<Detector> New();

  // Track a connection just opened until its first Close.
  net::ConnPtr NewConn(net::ConnPtr c);
  net::PacketConnPtr NewPacketConn(net::PacketConnPtr c);
  Status CheckConn(const constant::Metadata& m) const;
  Status CheckPacketConn(const constant::Metadata& m) const;

  // Exposed for the close wrappers.
  void forgetConn(const net::AddrPort& ap);
  void forgetPort(std::uint16_t port);

 private:
  mutable std::mutex mu_;
  std::set<net::AddrPort> connMap_;
  std::multiset<std::uint16_t> packetConnMap_;
};
using DetectorPtr = std::shared_ptr<Detector>;

// True for "1", "t", "T", "TRUE", "true", "True".
bool ParseEnvBool(const char* v);

}  // namespace bk::loopback
