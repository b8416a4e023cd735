/*
 * Runs one user-space stack: a read loop parses packets and routes them to TCP connections, UDP
 * flows or echo sessions, a timer loop fires their deadlines, and a write loop drains packets the
 * device could not take at once. Connections call back into the core to send, schedule timers,
 * queue ACKs and retire. The maps own the live objects, while the timer set and half-open list
 * hold raw pointers that must be removed before their targets die. Nothing here locks, so calls
 * must stay on the one executor. Close marks the core closed first, which makes later output and
 * scheduling do nothing.
 */
#include "engine/listener/tun/stack/stack_core.h"

#include "engine/listener/tun/stack/echo_session.h"
#include "engine/listener/tun/stack/stack.h"
#include "engine/listener/tun/stack/tcp_conn.h"
#include "engine/listener/tun/stack/udp_flow.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bk::tun::stack {

namespace asio = boost::asio;

// Sleeps on a timer that does not expire in practice, so Notify ends the wait by cancelling it.
// as_tuple returns the cancellation as a value instead of throwing it.
async::awaitable<void> Signal::Wait() {
  t_.expires_at(SteadyTime::max());
  co_await t_.async_wait(asio::as_tuple(asio::use_awaitable));
}

StackCore::StackCore(async::Executor ex, std::unique_ptr<PacketDevice> device, StackHandler& handler,
                     StackOptions options)
    : ex_(ex),
      device_(std::move(device)),
      handler_(handler),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &DefaultClock()),
      rng_(std::random_device{}()),
      scratch_(std::max<std::size_t>(options_.mtu, 1280) + kMaxTcpHeaders + 64),
      reassembler_(ReassemblyLimits{options_.reassembly_memory, options_.reassembly_datagrams, 64,
                                    options_.reassembly_timeout}),
      wake_(ex, SteadyTime::max()),
      tx_wake_(ex, SteadyTime::max()) {
  // The scratch buffer was sized above with the same lower bound of 1280, so raising a small MTU
  // here does not outgrow it.
  if (options_.mtu < 1280) options_.mtu = 1280;
  if (options_.mtu > 65535) options_.mtu = 65535;
  ts_base_ = clock_->Steady();
}

StackCore::~StackCore() = default;

// Counts from 1 at construction, so 250 ms later it reads 251. The cast wraps modulo 2^32.
uint32_t StackCore::TsNow() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Steady() - ts_base_).count() + 1);
}

// Works once, and not after Close. Each loop holds a shared pointer to the core, so the core lives
// until all three have returned.
void StackCore::Start() {
  if (started_ || closed_) return;
  started_ = true;
  auto self = shared_from_this();
  async::Spawn(ex_, [self]() -> async::awaitable<void> { co_await self->ReadLoop(); });
  async::Spawn(ex_, [self]() -> async::awaitable<void> { co_await self->TimerLoop(); });
  async::Spawn(ex_, [self]() -> async::awaitable<void> { co_await self->WriteLoop(); });
}

void StackCore::Close() {
  if (closed_) return;
  // Set before anything is torn down, so that callbacks made from Detach can no longer queue
  // packets or timers.
  closed_ = true;
  device_->Close();
  wake_.cancel();
  tx_wake_.cancel();
  // The map is emptied into a local before the walk, so a Detach that calls back to remove its
  // entry finds nothing to erase and cannot invalidate this iteration. The UDP map is treated the
  // same way.
  auto tcp = std::move(tcp_);
  for (auto& [k, c] : tcp) c->Detach();
  auto udp = std::move(udp_);
  for (auto& [k, f] : udp) f->Detach();
  echo_.clear();
  timers_.clear();
  half_open_.clear();
  ack_list_.clear();
  graveyard_.clear();
  tx_queue_.clear();
}

// Tries the device directly only while the queue is empty; otherwise a new packet would overtake
// older ones. A false result means the device is full and the packet is queued, while an error
// drops it. The packet is copied when queued, so callers may reuse the scratch buffer at once.
void StackCore::Output(std::span<const uint8_t> packet) {
  if (closed_) return;
  stats_.packets_out++;
  if (tx_queue_.empty()) {
    auto r = device_->TryWrite(packet);
    if (r && *r) return;
    if (!r) {
      stats_.packets_dropped_tx++;
      return;
    }
  }
  if (tx_queue_.size() >= options_.tx_queue_packets) {
    stats_.packets_dropped_tx++;  // like a full NIC queue: TCP recovers
    return;
  }
  tx_queue_.emplace_back(packet.begin(), packet.end());
  // Ends the idle wait in WriteLoop; if that loop is waiting for the device instead, this has no
  // effect.
  tx_wake_.cancel();
}

async::awaitable<void> StackCore::WriteLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (tx_queue_.empty()) {
      // No suspension point lies between the empty check and this wait, so on the single executor
      // a packet cannot slip in unnoticed. Cancelling the timer leads back to the loop's checks of
      // both closed_ and the queue.
      tx_wake_.expires_at(SteadyTime::max());
      co_await tx_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto w = co_await device_->WaitWritable();
    if (!w) co_return;
    while (!tx_queue_.empty()) {
      auto r = device_->TryWrite(tx_queue_.front());
      if (!r) {
        tx_queue_.pop_front();
        stats_.packets_dropped_tx++;
        continue;
      }
      // The device is full again: the packet stays at the front and the outer loop waits for room.
      if (!*r) break;
      tx_queue_.pop_front();
    }
  }
}

// Reads up to 64 packets per round, then sends the ACKs they caused and frees retired connections.
// A full round yields to the executor, as more input is likely; a shorter one waits for the
// device. After a read error the ACKs are still flushed before the loop ends.
async::awaitable<void> StackCore::ReadLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(65536 + 256);
  while (!closed_) {
    int n = 0;
    bool failed = false;
    for (; n < 64 && !closed_; ++n) {
      auto r = device_->TryRead(buf);
      if (!r) {
        failed = true;
        break;
      }
      if (*r == 0) break;
      Input(std::span<const uint8_t>(buf.data(), *r), device_->LastChecksumVerified());
    }
    FlushAcks();
    ClearGraveyard();
    if (failed || closed_) co_return;
    if (n == 64) {
      co_await asio::post(ex_, asio::use_awaitable);  // let the streams run
      continue;
    }
    auto w = co_await device_->WaitReadable();
    if (!w) co_return;
  }
}

async::awaitable<void> StackCore::TimerLoop() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  while (!closed_) {
    SteadyTime now = clock_->Steady();
    RunTimers(now);
    FlushAcks();
    ClearGraveyard();
    if (closed_) co_return;
    SteadyTime next = timers_.empty() ? SteadyTime::max() : timers_.begin()->first;
    // Expiry of partial datagrams has no entry in the timer set, so the loop wakes at least once a
    // second while some are pending.
    if (reassembler_.Pending() > 0) next = std::min(next, now + std::chrono::seconds(1));
    // Lets Schedule tell whether a new deadline is earlier than this sleep and needs a wake-up.
    sleep_until_ = next;
    Duration d = next == SteadyTime::max() ? Duration(std::chrono::hours(1)) : Duration(next - now);
    wake_.expires_at(SteadyTime::max());
    // Whichever finishes first ends the sleep. With no deadline the sleep is an hour, after which
    // the loop just computes again.
    co_await (clock_->Sleep(d) || wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

void StackCore::RunTimers(SteadyTime now) {
  reassembler_.Expire(now);
  // Bounded per round so a burst of expiries cannot starve the device.
  for (int i = 0; i < 4096 && !timers_.empty() && !closed_; ++i) {
    auto it = timers_.begin();
    if (it->first > now) break;
    TimerClient* c = it->second;
    // The client is taken off the queue and marked idle before the call, because OnTimer may
    // schedule itself again or, as an echo session does, destroy itself. Neither c nor its entry
    // may be touched afterwards.
    timers_.erase(it);
    c->timer_at_ = SteadyTime::max();
    c->OnTimer(now);
  }
}

// Each client has at most one entry, found by its stored time. The old entry must therefore go
// before timer_at_ changes, or it could no longer be located. Passing the maximum time cancels the
// deadline.
void StackCore::Schedule(TimerClient* c, SteadyTime at) {
  if (closed_ || c->timer_at_ == at) return;
  if (c->timer_at_ != SteadyTime::max()) timers_.erase({c->timer_at_, c});
  c->timer_at_ = at;
  if (at == SteadyTime::max()) return;
  timers_.emplace(at, c);
  // Only an earlier deadline needs to interrupt the sleep. If the loop sleeps until 500 ms, one at
  // 200 wakes it, while one at 800 waits for the next round.
  if (at < sleep_until_) {
    sleep_until_ = at;
    wake_.cancel();
  }
}

// Removes the connection from the timers, the half-open list and the map, but keeps it alive in
// the graveyard because the caller may be one of its own methods. The pointer comparison protects
// a newer connection that took over the same key.
void StackCore::RetireTcp(TcpConn* c) {
  Schedule(c, SteadyTime::max());
  if (c->in_half_open) {
    half_open_.erase(c->half_open_pos);
    c->in_half_open = false;
  }
  auto it = tcp_.find(c->key());
  if (it != tcp_.end() && it->second.get() == c) {
    graveyard_.push_back(std::move(it->second));
    tcp_.erase(it);
    // Only the first retired connection posts a cleanup, which also covers those added before it
    // runs. The read and timer loops may clear the graveyard sooner.
    if (graveyard_.size() == 1) {
      auto self = shared_from_this();
      asio::post(ex_, [self] { self->ClearGraveyard(); });
    }
  }
}

void StackCore::ClearGraveyard() {
  // Moves the list out first, so the connections are destroyed on return, when the member is
  // already empty and can accept new entries.
  auto g = std::move(graveyard_);
  graveyard_.clear();
}

void StackCore::Established(TcpConn* c) {
  auto it = tcp_.find(c->key());
  if (it == tcp_.end()) return;
  handler_.NewConnection(std::make_shared<TcpStream>(it->second));
}

// The flag keeps a connection in the list once however many segments arrive, so ten segments in
// one batch lead to one FlushAck. The list shares ownership, which keeps the connection valid even
// if it is retired before the flush.
void StackCore::NeedAck(TcpConn* c) {
  if (c->ack_queued) return;
  auto it = tcp_.find(c->key());
  if (it == tcp_.end()) return;
  c->ack_queued = true;
  ack_list_.push_back(it->second);
}

void StackCore::FlushAcks() {
  // Works on a moved-out list and clears each flag before the call, so a connection that asks
  // again during FlushAck lands in the next batch.
  auto list = std::move(ack_list_);
  ack_list_.clear();
  for (auto& c : list) {
    c->ack_queued = false;
    c->FlushAck();
  }
}

void StackCore::RemoveUdp(const FlowKey& key) { udp_.erase(key); }

// The counters accumulate, while these sizes are read from the containers at the time of the call.
StackStats StackCore::Stats() const {
  StackStats s = stats_;
  s.tcp_connections = tcp_.size();
  s.tcp_half_open = half_open_.size();
  s.udp_flows = udp_.size();
  s.echo_flows = echo_.size();
  s.reassembly_bytes = reassembler_.BytesHeld();
  return s;
}

void StackCore::Input(std::span<const uint8_t> packet, bool verified) {
  if (closed_) return;
  stats_.packets_in++;
  IpPacket ip;
  if (!ParseIp(packet, ip)) {
    stats_.packets_invalid++;
    return;
  }
  if (ip.fragment) {
    auto whole = reassembler_.Add(ip, Now());
    if (!whole) return;
    IpPacket full;
    if (!ParseIp(*whole, full) || full.fragment) {
      stats_.packets_invalid++;
      return;
    }
    // Passes false because the device's check applied to single fragments, not to the rebuilt
    // datagram, so the transport checksum is verified here.
    InputIp(full, *whole, false);
    return;
  }
  InputIp(ip, packet, verified);
}

// Protocols that are switched off, and ICMP of the wrong IP version, leave the switch and reach
// the unhandled callback with the raw packet, if one is set.
void StackCore::InputIp(const IpPacket& ip, std::span<const uint8_t> raw, bool verified) {
  switch (ip.protocol) {
    case kProtoTcp:
      if (options_.handle_tcp) return InputTcp(ip, verified);
      break;
    case kProtoUdp:
      if (options_.handle_udp) return InputUdp(ip, verified);
      break;
    case kProtoIcmp:
      if (ip.version == 4) return InputIcmp(ip);
      break;
    case kProtoIcmpV6:
      if (ip.version == 6) return InputIcmp(ip);
      break;
    default:
      break;
  }
  if (options_.unhandled) options_.unhandled(raw);
}

// A segment with an ACK is answered with that number as the reset's sequence. Otherwise the reset
// acknowledges what was sent: sequence 1000 with a length of 20 gives 1020.
void StackCore::SendReset(const IpPacket& ip, const TcpSegment& seg) {
  TcpHeaderFields h;
  h.src_port = seg.dst_port;
  h.dst_port = seg.src_port;
  if (seg.flags & kTcpAck) {
    h.seq = seg.ack;
    h.flags = kTcpRst;
  } else {
    h.seq = 0;
    h.ack = seg.seq + seg.SeqLen();
    h.flags = kTcpRst | kTcpAck;
  }
  std::size_t n = BuildTcp(scratch_.data(), ip.dst, ip.src, h, {}, {});
  Output(std::span<const uint8_t>(scratch_.data(), n));
}

void StackCore::InputTcp(const IpPacket& ip, bool verified) {
  TcpSegment seg;
  if (!ParseTcp(ip, seg, !verified)) {
    stats_.packets_invalid++;
    return;
  }
  // The key is written from the peer's side, source first. Dialled connections are stored as
  // remote then local, so their replies match the same lookup.
  FlowKey key{{ip.src, seg.src_port}, {ip.dst, seg.dst_port}};
  auto it = tcp_.find(key);
  if (it != tcp_.end()) {
    // This copy keeps the connection alive if it retires itself while handling the segment.
    auto conn = it->second;
    // A new SYN on a connection in TIME-WAIT starts a new connection.
    if (conn->state() == TcpConn::State::kTimeWait && (seg.flags & kTcpSyn) && !(seg.flags & kTcpAck)) {
      // Frees the key, so the code below can treat the SYN like any first one.
      RetireTcp(conn.get());
    } else {
      conn->Input(seg);
      return;
    }
  }
  // Resets for unknown connections are ignored, since answering one with another could go on
  // without end. Other segments that are not a plain SYN get a reset.
  if (seg.flags & kTcpRst) return;
  if (!(seg.flags & kTcpSyn) || (seg.flags & kTcpAck)) {
    SendReset(ip, seg);
    return;
  }
  if (ip.src.Is4() != ip.dst.Is4() || seg.src_port == 0 || seg.dst_port == 0) return;
  if (tcp_.size() >= options_.max_tcp_connections) {
    stats_.syn_dropped++;
    return;
  }
  if (half_open_.size() >= options_.max_half_open) {
    // Under a SYN flood the oldest half-open entry goes first, so a real
    // client retrying its SYN still gets through.
    TcpConn* oldest = half_open_.front();
    stats_.syn_dropped++;
    // Retiring also takes it off the half-open list, so the new connection does not push the list
    // past its limit.
    RetireTcp(oldest);
  }
  auto conn = std::make_shared<TcpConn>(*this, key, seg);
  half_open_.push_back(conn.get());
  // The stored position lets RetireTcp erase the entry without searching the list.
  conn->half_open_pos = std::prev(half_open_.end());
  conn->in_half_open = true;
  tcp_.emplace(key, std::move(conn));
}

// Looks for an exact source and destination first, so flows made by OpenUdp win. With
// endpoint-independent NAT it then tries the source with an empty destination. One client port
// sending to two servers thus shares a flow, and Deliver receives the actual destination each
// time.
void StackCore::InputUdp(const IpPacket& ip, bool verified) {
  UdpDatagram d;
  if (!ParseUdp(ip, d, !verified)) {
    stats_.packets_invalid++;
    return;
  }
  Endpoint src{ip.src, d.src_port};
  Endpoint dst{ip.dst, d.dst_port};
  FlowKey key{src, dst};
  auto it = udp_.find(key);
  if (it == udp_.end() && options_.endpoint_independent_nat) {
    key.destination = Endpoint{};
    it = udp_.find(key);
  }
  if (it != udp_.end()) {
    it->second->Deliver(dst, d.payload);
    return;
  }
  if (udp_.size() >= options_.max_udp_flows) {
    stats_.packets_invalid++;
    return;
  }
  // The flow gets both the real addresses and the key it is stored under, which differ when the
  // destination was blanked above.
  auto flow = std::make_shared<UdpFlow>(*this, FlowKey{src, dst}, key);
  udp_.emplace(key, flow);
  // Delivered before the handler hears of the flow, so the first datagram is already with it by
  // then.
  flow->Deliver(dst, d.payload);
  handler_.NewPacketFlow(flow);
}

void StackCore::InputIcmp(const IpPacket& ip) {
  IcmpMessage m;
  if (!ParseIcmp(ip, m)) {
    stats_.packets_invalid++;
    return;
  }
  bool request = ip.version == 4 ? m.type == kIcmpEchoRequest : m.type == kIcmp6EchoRequest;
  if (!request || m.code != 0) return;  // errors and other messages are not ours to answer
  EchoKey key{ip.src, ip.dst, m.ident};
  auto it = echo_.find(key);
  if (it == echo_.end()) {
    EchoFlow flow{ip.src, ip.dst, m.ident};
    // A weak pointer, so a route that keeps the reply callback does not keep the core alive.
    std::weak_ptr<StackCore> weak = shared_from_this();
    async::Executor ex = ex_;
    EchoReply reply = [weak, ex, flow](uint16_t seq, std::span<const uint8_t> data) {
      std::vector<uint8_t> copy(data.begin(), data.end());
      // The data is copied because the task runs later, on the stack's executor. By then the core
      // may be closed or gone, so both are checked first.
      asio::post(ex, [weak, flow, seq, copy = std::move(copy)] {
        auto core = weak.lock();
        if (!core || core->closed()) return;
        auto p = BuildIcmpEcho(flow.destination, flow.source, true, flow.ident, seq, copy);
        for (auto& f : Fragment(std::move(p), core->options_.mtu, core->frag_ident_++)) core->Output(f);
      });
    };
    auto route = handler_.PrepareEcho(flow, std::move(reply));
    // Nothing is stored on refusal, so the next request from this flow asks the handler again.
    if (!route) return;  // the echo fails, as a failed ping would
    it = echo_.emplace(key, std::make_unique<EchoSession>(*this, flow, std::move(*route))).first;
  }
  it->second->Request(m.seq, m.data);
}

// Each request pushes the idle deadline forward. With a route the echo is forwarded and answered
// through the callback; with none the stack answers by itself, with the addresses swapped.
void EchoSession::Request(uint16_t seq, std::span<const uint8_t> data) {
  last_ = core_.Now();
  core_.Schedule(this, last_ + core_.options().icmp_timeout);
  if (route_) {
    route_->Send(seq, data);
    return;
  }
  auto p = BuildIcmpEcho(flow_.destination, flow_.source, true, flow_.ident, seq, data);
  for (auto& f : Fragment(std::move(p), core_.options().mtu, core_.frag_ident_++)) core_.Output(f);
}

void EchoSession::OnTimer(SteadyTime now) {
  if (now < last_ + core_.options().icmp_timeout) {
    core_.Schedule(this, last_ + core_.options().icmp_timeout);
    return;
  }
  // The key is built from members before the erase; nothing of this object may be used after it.
  core_.echo_.erase(StackCore::EchoKey{flow_.source, flow_.destination, flow_.ident});  // destroys this
}

// Tries up to 64 random ports from 32768 to 60999. Only the pair with this remote must be free, so
// one port can serve several remotes. Zero means none was found, which the callers report as
// address in use.
uint16_t StackCore::FreePort(const Endpoint& local, const Endpoint& remote, bool tcp) {
  for (int i = 0; i < 64; ++i) {
    uint16_t port = static_cast<uint16_t>(32768 + RandomU32() % 28232);
    FlowKey key{remote, {local.addr, port}};
    if (tcp ? !tcp_.contains(key) : !udp_.contains(key)) return port;
  }
  return 0;
}

async::awaitable<Result<std::shared_ptr<TcpStream>>> StackCore::DialTcp(Endpoint local, Endpoint remote) {
  auto self = shared_from_this();
  if (closed_) co_return Fail(ErrNetClosed());
  if (local.addr.family != remote.addr.family || remote.port == 0) co_return Fail("dial tcp: bad address");
  if (local.port == 0) local.port = FreePort(local, remote, true);
  FlowKey key{remote, local};
  if (local.port == 0 || tcp_.contains(key)) co_return Fail("dial tcp: address already in use");
  if (tcp_.size() >= options_.max_tcp_connections) co_return Fail("dial tcp: too many connections");
  auto conn = std::make_shared<TcpConn>(*this, key);
  // Registered before waiting, so that the peer's answer finds the connection through InputTcp.
  tcp_.emplace(key, conn);
  auto st = co_await conn->WaitConnected();
  if (!st) co_return Fail(Error::Wrap("dial tcp " + remote.ToString(), st.error()));
  co_return std::make_shared<TcpStream>(conn);
}

Result<std::shared_ptr<UdpFlow>> StackCore::OpenUdp(Endpoint local, Endpoint remote) {
  if (closed_) return Fail(ErrNetClosed());
  if (local.addr.family != remote.addr.family || remote.port == 0) return Fail("open udp: bad address");
  if (local.port == 0) local.port = FreePort(local, remote, false);
  FlowKey key{remote, local};
  if (local.port == 0 || udp_.contains(key)) return Fail("open udp: address already in use");
  // Both keys are the exact pair, even with endpoint-independent NAT, so this flow receives only
  // what its remote sends.
  auto flow = std::make_shared<UdpFlow>(*this, key, key);
  udp_.emplace(key, flow);
  return flow;
}

Stack::Stack(async::Executor ex, std::unique_ptr<PacketDevice> device, StackHandler& handler, StackOptions options)
    : core_(std::make_shared<StackCore>(ex, std::move(device), handler, std::move(options))) {}

// The running loops own the core too, so releasing core_ alone would not stop them.
Stack::~Stack() { Close(); }

void Stack::Start() { core_->Start(); }

void Stack::Close() { core_->Close(); }

StackStats Stack::Stats() const { return core_->Stats(); }

async::awaitable<Result<std::shared_ptr<TcpStream>>> Stack::DialTcp(Endpoint local, Endpoint remote) {
  // Keeps the core alive if the Stack goes away during the dial. The coroutine starts only when
  // awaited, so the Stack must still exist at that point.
  auto core = core_;
  co_return co_await core->DialTcp(local, remote);
}

Result<std::shared_ptr<UdpFlow>> Stack::OpenUdp(Endpoint local, Endpoint remote) {
  return core_->OpenUdp(local, remote);
}

void Stack::InjectPacket(std::span<const uint8_t> packet) {
  core_->Input(packet);
  // Input only queues ACKs, and no read loop round follows here to send them.
  core_->FlushAcks();
}

}  // namespace bk::tun::stack
