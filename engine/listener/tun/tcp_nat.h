// The address translation of the "system" stack. The kernel's own TCP
// terminates every connection that enters the TUN: a client's packet to
// D:dp is rewritten to come from nat:port (a free port standing for the
// client) and to go to server:listen (a local listener), and the
// listener's answers are rewritten back, so the client sees D:dp answer.
// The accepted connection's peer port then names the original pair.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/listener/tun/stack/address.h"

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

namespace bk::listener::tun {

using ::bk::tun::stack::Endpoint;
using ::bk::tun::stack::IpAddress;

struct NatFlow {
  Endpoint source;       // the TUN client
  Endpoint destination;  // what it addressed
};

class TcpNat {
 public:
  // server: the device's own address the listener is bound to; nat: another
  // address of the device's network that no host uses.
  TcpNat(IpAddress server, IpAddress nat, uint16_t listen_port, Clock* clock = nullptr);

  enum class Verdict { kForward, kDrop };
  // Rewrites one IP packet carrying TCP in place (addresses, ports,
  // checksums). kDrop: not ours to forward (no mapping, malformed,
  // fragment, ports exhausted).
  // partial_checksum: the TCP checksum field holds only the pseudo-header
  // sum (a packet with checksum offload, completed later by the kernel).
  Verdict Rewrite(std::span<uint8_t> packet, bool partial_checksum = false);

  // The flow an accepted connection from nat:port stands for.
  std::optional<NatFlow> Lookup(uint16_t nat_port) const;

  const IpAddress& Server() const { return server_; }
  const IpAddress& Nat() const { return nat_; }
  uint16_t ListenPort() const { return listen_port_; }
  std::size_t Size() const { return by_port_.size(); }

  // A closed or never established mapping keeps its port this long, so a
  // late segment of the old connection cannot reach a new one.
  static constexpr Duration kLinger = std::chrono::seconds(60);
  static constexpr uint16_t kFirstPort = 10000;

 private:
  struct Session {
    NatFlow flow;
    SteadyTime since{};
    bool established = false;
    bool client_fin = false;
    bool server_fin = false;
    bool closed = false;
  };
  struct FlowHash {
    std::size_t operator()(const std::pair<Endpoint, Endpoint>& k) const;
  };

  SteadyTime Now() const;
  bool Reusable(const Session& s, SteadyTime now) const;
  std::optional<uint16_t> Allocate(const NatFlow& flow);

  IpAddress server_;
  IpAddress nat_;
  uint16_t listen_port_;
  Clock* clock_;
  uint16_t next_port_ = kFirstPort;
  std::unordered_map<uint16_t, Session> by_port_;
  std::unordered_map<std::pair<Endpoint, Endpoint>, uint16_t, FlowHash> by_flow_;
};

// RFC 1624 update of a checksum field (network order, at field) for a
// change of the bytes old_bytes to new_bytes (even lengths).
void ChecksumReplace(uint8_t* field, std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes);
// The same for a field holding an uncomplemented partial sum.
void PartialChecksumReplace(uint8_t* field, std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes);

}  // namespace bk::listener::tun
