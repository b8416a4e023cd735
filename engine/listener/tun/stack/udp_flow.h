// One UDP flow terminated by the stack: datagrams from a TUN client, and
// the way to answer it. The flow ends after its idle time without traffic.
#pragma once

#include "engine/listener/tun/stack/stack_core.h"

#include <deque>
#include <optional>

namespace bk::tun::stack {

struct Datagram {
  Endpoint destination;  // where the client sent it
  std::vector<uint8_t> payload;
};

class UdpFlow : public TimerClient, public std::enable_shared_from_this<UdpFlow> {
 public:
  // table_key: where the stack files it (the source alone when the mapping
  // is endpoint-independent).
  UdpFlow(StackCore& core, const FlowKey& key, const FlowKey& table_key);
  ~UdpFlow() override;

  // The TUN client.
  const Endpoint& Source() const { return key_.source; }
  // The first destination (the only one without endpoint-independent NAT).
  const Endpoint& Destination() const { return key_.destination; }

  // The next datagram; ErrEOF once the flow expired or was closed.
  async::awaitable<Result<Datagram>> Receive();
  // Sends payload to the client as coming from `from`.
  Status Send(std::span<const uint8_t> payload, const Endpoint& from);
  Status Send(std::span<const uint8_t> payload) { return Send(payload, key_.destination); }
  void Close();

  // Stack side.
  void Deliver(const Endpoint& destination, std::span<const uint8_t> payload);
  void OnTimer(SteadyTime now) override;
  void Detach();

 private:
  void Touch();

  StackCore* core_;
  FlowKey key_;
  FlowKey table_key_;
  std::deque<Datagram> queue_;
  SteadyTime last_{};
  bool closed_ = false;
  Signal readable_;
};

}  // namespace bk::tun::stack
