// The shared state of one stack instance that its connections and flows
// talk to. Everything here runs on the stack's one executor.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/listener/tun/stack/packet.h"
#include "engine/listener/tun/stack/packet_device.h"
#include "engine/listener/tun/stack/reassembler.h"
#include "engine/listener/tun/stack/stack_options.h"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

namespace bk::tun::stack {

class TcpConn;
class EchoSession;

// Something with one deadline in the stack's timer queue.
class TimerClient {
 public:
  virtual ~TimerClient() = default;
  virtual void OnTimer(SteadyTime now) = 0;
  // When the stack will call OnTimer; max when not queued.
  SteadyTime scheduled() const { return timer_at_; }

 private:
  friend class StackCore;
  SteadyTime timer_at_ = SteadyTime::max();
};

// A level-triggered wake-up for one waiting task.
class Signal {
 public:
  explicit Signal(async::Executor ex) : t_(ex, SteadyTime::max()) {}
  async::awaitable<void> Wait();
  void Notify() { t_.cancel(); }

 private:
  boost::asio::steady_timer t_;
};

class StackCore : public std::enable_shared_from_this<StackCore> {
 public:
  StackCore(async::Executor ex, std::unique_ptr<PacketDevice> device, StackHandler& handler, StackOptions options);
  ~StackCore();

  void Start();
  void Close();
  bool closed() const { return closed_; }

  const StackOptions& options() const { return options_; }
  async::Executor executor() const { return ex_; }
  StackHandler& handler() { return handler_; }
  SteadyTime Now() const { return clock_->Steady(); }
  // Milliseconds for TCP timestamps.
  uint32_t TsNow() const;
  uint32_t RandomU32() { return static_cast<uint32_t>(rng_()); }

  // Writes one packet to the device, queueing it when the device is full.
  void Output(std::span<const uint8_t> packet);
  // Scratch space for building one outgoing packet.
  uint8_t* Scratch() { return scratch_.data(); }

  void Schedule(TimerClient* c, SteadyTime at);
  // Called by a connection that reached CLOSED; it is dropped after the
  // current event.
  void RetireTcp(TcpConn* c);
  void Established(TcpConn* c);
  void NeedAck(TcpConn* c);
  void RemoveUdp(const FlowKey& key);

  async::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Endpoint local, Endpoint remote);
  Result<std::shared_ptr<UdpFlow>> OpenUdp(Endpoint local, Endpoint remote);

  StackStats Stats() const;
  StackStats& mutable_stats() { return stats_; }

  // Feeds one packet as if read from the device (for tests and benches).
  // verified: the device already checked the transport checksums.
  void Input(std::span<const uint8_t> packet, bool verified = false);
  // Sends the ACKs that were held back during a batch of input.
  void FlushAcks();

 private:
  friend class EchoSession;
  async::awaitable<void> ReadLoop();
  async::awaitable<void> WriteLoop();
  async::awaitable<void> TimerLoop();
  void InputIp(const IpPacket& ip, std::span<const uint8_t> raw, bool verified);
  void InputTcp(const IpPacket& ip, bool verified);
  void InputUdp(const IpPacket& ip, bool verified);
  void InputIcmp(const IpPacket& ip);
  void SendReset(const IpPacket& ip, const TcpSegment& seg);
  void ClearGraveyard();
  uint16_t FreePort(const Endpoint& local, const Endpoint& remote, bool tcp);
  void RunTimers(SteadyTime now);

  async::Executor ex_;
  std::unique_ptr<PacketDevice> device_;
  StackHandler& handler_;
  StackOptions options_;
  Clock* clock_;
  bool started_ = false;
  bool closed_ = false;
  std::mt19937_64 rng_;
  SteadyTime ts_base_;
  std::vector<uint8_t> scratch_;

  std::unordered_map<FlowKey, std::shared_ptr<TcpConn>, FlowKeyHash> tcp_;
  std::list<TcpConn*> half_open_;  // oldest first
  std::vector<std::shared_ptr<TcpConn>> graveyard_;
  std::vector<std::shared_ptr<TcpConn>> ack_list_;
  std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> udp_;
  struct EchoKey {
    IpAddress src, dst;
    uint16_t ident;
    friend auto operator<=>(const EchoKey&, const EchoKey&) = default;
  };
  std::map<EchoKey, std::unique_ptr<EchoSession>> echo_;
  Reassembler reassembler_;
  SteadyTime reassembly_check_{};
  uint32_t frag_ident_ = 1;

  std::set<std::pair<SteadyTime, TimerClient*>> timers_;
  SteadyTime sleep_until_ = SteadyTime::max();
  boost::asio::steady_timer wake_;
  std::deque<std::vector<uint8_t>> tx_queue_;
  boost::asio::steady_timer tx_wake_;
  StackStats stats_;

  friend class TcpConn;
  friend class UdpFlow;
};

}  // namespace bk::tun::stack
