// Settings of one stack instance and the handler it hands flows to.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"
#include "engine/listener/tun/stack/address.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace bk::tun::stack {

class TcpStream;
class UdpFlow;

struct StackOptions {
  uint32_t mtu = 9000;
  // Off: TCP packets go to unhandled instead (a kernel path takes them).
  bool handle_tcp = true;
  bool handle_udp = true;
  // One UDP flow per source endpoint, whatever it sends to.
  bool endpoint_independent_nat = false;
  Duration udp_timeout = std::chrono::seconds(300);
  Duration icmp_timeout = std::chrono::seconds(10);
  std::string congestion_controller = "cubic";

  std::size_t tcp_send_buffer = 1 << 20;
  std::size_t tcp_receive_buffer = 1 << 20;
  std::size_t max_tcp_connections = 65536;
  std::size_t max_half_open = 1024;
  std::size_t max_udp_flows = 16384;
  std::size_t udp_queue_datagrams = 512;
  std::size_t max_out_of_order_segments = 512;

  bool keepalive = true;
  Duration keepalive_idle = std::chrono::seconds(60);
  Duration keepalive_interval = std::chrono::seconds(15);
  int keepalive_count = 4;

  Duration rto_min = std::chrono::milliseconds(200);
  Duration rto_max = std::chrono::seconds(60);
  Duration rto_initial = std::chrono::seconds(1);
  int syn_ack_retries = 5;
  int max_retransmits = 15;
  Duration time_wait = std::chrono::seconds(15);
  Duration fin_wait2_timeout = std::chrono::seconds(60);

  std::size_t reassembly_memory = 4 << 20;
  std::size_t reassembly_datagrams = 256;
  Duration reassembly_timeout = std::chrono::seconds(30);

  std::size_t tx_queue_packets = 4096;
  // nullptr: DefaultClock().
  Clock* clock = nullptr;
  // Packets the stack does not take (other protocols, or TCP when
  // handle_tcp is off).
  std::function<void(std::span<const uint8_t>)> unhandled;
};

// One ICMP echo conversation: the client pinging and the target.
struct EchoFlow {
  IpAddress source;
  IpAddress destination;
  uint16_t ident = 0;
};

// Where forwarded echoes go. Replies come back through the EchoReply given
// to PrepareEcho, which may be called from any thread.
class EchoRoute {
 public:
  virtual ~EchoRoute() = default;
  virtual void Send(uint16_t seq, std::span<const uint8_t> data) = 0;
};
using EchoReply = std::function<void(uint16_t seq, std::span<const uint8_t> data)>;

// Receives what the stack terminates. Called on the stack's executor.
class StackHandler {
 public:
  virtual ~StackHandler() = default;
  // An established TCP connection; the stream is the handler's.
  virtual void NewConnection(std::shared_ptr<TcpStream> stream) = 0;
  // The first datagram of a new UDP flow is already queued on it.
  virtual void NewPacketFlow(std::shared_ptr<UdpFlow> flow) = 0;
  // Decides a new echo flow: nullptr answers locally, a route forwards the
  // echoes, an error drops them.
  virtual Result<std::unique_ptr<EchoRoute>> PrepareEcho(const EchoFlow& flow, EchoReply reply) {
    (void)flow;
    (void)reply;
    return std::unique_ptr<EchoRoute>();
  }
};

struct StackStats {
  std::size_t tcp_connections = 0;
  std::size_t tcp_half_open = 0;
  std::size_t udp_flows = 0;
  std::size_t echo_flows = 0;
  std::size_t reassembly_bytes = 0;
  uint64_t packets_in = 0;
  uint64_t packets_out = 0;
  uint64_t packets_invalid = 0;
  uint64_t packets_dropped_tx = 0;
  uint64_t syn_dropped = 0;
  uint64_t tcp_retransmits = 0;
};

}  // namespace bk::tun::stack
