/*
 * Runs one TCP connection ended inside this process, opened either by a peer's SYN or by our own.
 * Segments enter through Input, which hands them to ProcessAck, then ProcessData, then TrySend;
 * segments leave as packets built in the core's scratch buffer. Coroutines in Read, Write and
 * WaitConnected sleep on two events that the segment and timer paths notify. Four deadlines share
 * one queued wake-up, served by OnTimer, so code that changes a deadline finishes with
 * UpdateTimer. No method takes a lock, so calls must run one at a time on the core's executor.
 */
#include "engine/listener/tun/stack/tcp_conn.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace bk::tun::stack {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::microseconds;

namespace {

// Finds the smallest shift that makes the buffer size fit the 16-bit window field, stopping at 14,
// the largest shift TCP allows. A buffer of 1048576 bytes gives 5: shifted by 4 it is 65536, one
// too many, and by 5 it is 32768.
uint8_t ScaleFor(std::size_t buffer) {
  uint8_t s = 0;
  while (s < 14 && (buffer >> s) > 65535) ++s;
  return s;
}

Error ResetError() { return Error::FromCode(asio::error::connection_reset); }

}  // namespace

// Passive open: takes the peer's options from its SYN and answers with a SYN-ACK before the
// constructor returns. In key_ the source is the peer and the destination is the address we answer
// as, so outgoing headers swap the two.
TcpConn::TcpConn(StackCore& core, const FlowKey& key, const TcpSegment& syn)
    : core_(&core),
      key_(key),
      iss_(core.RandomU32()),
      sndbuf_(core.options().tcp_send_buffer),
      irs_(syn.seq),
      rcvbuf_(core.options().tcp_receive_buffer),
      rto_(duration_cast<microseconds>(core.options().rto_initial)),
      readable_(core.executor()),
      writable_(core.executor()) {
  // Starting no_reduce_until_ at iss_ lets the very first loss shrink the congestion window.
  snd_una_ = snd_nxt_ = snd_max_ = no_reduce_until_ = iss_;
  // The peer's SYN takes one sequence number, so its data starts one later.
  rcv_nxt_ = irs_ + 1;
  const auto& o = syn.options;
  // IP plus TCP headers without options: 20 + 20 bytes for IPv4, 40 + 20 for IPv6. An MTU of 9000
  // leaves 8960 or 8940.
  uint32_t ip_overhead = key.source.addr.Is4() ? 40 : 60;
  uint32_t local_mss = core.options().mtu > ip_overhead ? core.options().mtu - ip_overhead : 536;
  // A peer that sends no MSS option gets the protocol's default for its address family.
  uint32_t peer_mss = o.mss ? o.mss : (key.source.addr.Is4() ? 536 : 1220);
  mss_ = std::max<uint32_t>(std::min(local_mss, peer_mss), 64);
  // A negative wscale means the option was absent. Scaling works only when both sides send it, so
  // it is enabled here only in answer to the peer's offer.
  if (o.wscale >= 0) {
    ws_ok_ = true;
    snd_wscale_ = static_cast<uint8_t>(o.wscale);
    rcv_wscale_ = ScaleFor(rcvbuf_.max());
  }
  sack_ok_ = o.sack_permitted;
  if (o.has_timestamp) {
    ts_ok_ = true;
    ts_recent_ = o.ts_val;
    // The timestamp option takes 12 bytes of every segment with its padding, which must come out
    // of the payload: 8960 becomes 8948.
    mss_ -= 12;
  }
  snd_wnd_ = syn.window;  // never scaled in a SYN
  rcv_adv_ = rcv_nxt_;
  cc_ = MakeCongestionControl(core.options().congestion_controller, mss_);
  last_rx_ = core.Now();
  SendSynAck();
  // Advanced only after the SYN-ACK went out; the SYN takes one sequence number, so data starts at
  // iss_ + 1.
  snd_nxt_ = snd_max_ = iss_ + 1;
  ArmRto();
  UpdateTimer();
}

// Active open: sends the SYN at once and leaves the connection in kSynSent until InputSynSent sees
// the answer. The receive side has no meaningful sequence numbers before that.
TcpConn::TcpConn(StackCore& core, const FlowKey& key)
    : core_(&core),
      key_(key),
      state_(State::kSynSent),
      iss_(core.RandomU32()),
      sndbuf_(core.options().tcp_send_buffer),
      irs_(0),
      rcvbuf_(core.options().tcp_receive_buffer),
      rto_(duration_cast<microseconds>(core.options().rto_initial)),
      readable_(core.executor()),
      writable_(core.executor()) {
  snd_una_ = snd_nxt_ = snd_max_ = no_reduce_until_ = iss_;
  rcv_nxt_ = rcv_adv_ = 0;
  uint32_t ip_overhead = key.source.addr.Is4() ? 40 : 60;
  mss_ = core.options().mtu - ip_overhead;
  // Offer every option; the answer says which the peer takes.
  ws_ok_ = sack_ok_ = ts_ok_ = true;
  rcv_wscale_ = ScaleFor(rcvbuf_.max());
  cc_ = MakeCongestionControl(core.options().congestion_controller, mss_);
  last_rx_ = core.Now();
  rtt_start_ = core.Now();
  SendSegment(iss_, 0, kTcpSyn);
  snd_nxt_ = snd_max_ = iss_ + 1;
  ArmRto();
  UpdateTimer();
}

// Handles segments while our SYN is unanswered. Options are settled here, not in the constructor,
// because only the SYN-ACK shows what the peer accepted.
void TcpConn::InputSynSent(const TcpSegment& seg) {
  bool ack_ok = (seg.flags & kTcpAck) && seg.ack == iss_ + 1;
  if ((seg.flags & kTcpAck) && !ack_ok) {
    if (!(seg.flags & kTcpRst)) {
      TcpHeaderFields h;
      h.src_port = key_.destination.port;
      h.dst_port = key_.source.port;
      // The reset takes its sequence number from the ACK it answers, which is the number the peer
      // expects next and so will accept.
      h.seq = seg.ack;
      h.flags = kTcpRst;
      std::size_t n = BuildTcp(core_->Scratch(), key_.destination.addr, key_.source.addr, h, {}, {});
      core_->Output(std::span<const uint8_t>(core_->Scratch(), n));
    }
    return;
  }
  if (seg.flags & kTcpRst) {
    // A reset counts only if it acknowledges our SYN; otherwise it may belong to an older
    // connection on the same ports.
    if (ack_ok) Reset(Error::FromCode(asio::error::connection_refused));
    return;
  }
  // Only a SYN-ACK completes the open (no simultaneous open).
  if (!(seg.flags & kTcpSyn) || !ack_ok) return;
  const auto& o = seg.options;
  irs_ = seg.seq;
  rcv_nxt_ = rcv_adv_ = irs_ + 1;
  uint32_t peer_mss = o.mss ? o.mss : (key_.source.addr.Is4() ? 536 : 1220);
  mss_ = std::max<uint32_t>(std::min(mss_, peer_mss), 64);
  ws_ok_ = o.wscale >= 0;
  snd_wscale_ = ws_ok_ ? static_cast<uint8_t>(o.wscale) : 0;
  // Without the peer's option our windows must go out unscaled, or it would read them as far too
  // small.
  if (!ws_ok_) rcv_wscale_ = 0;
  sack_ok_ = o.sack_permitted;
  ts_ok_ = o.has_timestamp;
  if (ts_ok_) {
    ts_recent_ = o.ts_val;
    mss_ -= 12;
  }
  // Rebuilt because the controller made in the constructor was given the MSS from before
  // negotiation.
  cc_ = MakeCongestionControl(core_->options().congestion_controller, mss_);
  snd_una_ = seg.ack;
  snd_wnd_ = seg.window;  // never scaled in a SYN
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
  // A resent SYN gives no sample, since the answer could belong to either copy.
  if (retries_ == 0) RttSample(duration_cast<microseconds>(core_->Now() - rtt_start_));
  retries_ = 0;
  rto_at_ = SteadyTime::max();
  state_ = State::kEstablished;
  if (core_->options().keepalive) ka_at_ = core_->Now() + core_->options().keepalive_idle;
  // This ACK completes the handshake for the peer; the notify after it wakes WaitConnected.
  AckNow();
  writable_.Notify();
  TrySend();  // a close queued while connecting
  UpdateTimer();
}

// Waits on writable_, which InputSynSent notifies on success and Terminate or Detach on failure.
// The state is checked again after each wake-up, and self keeps the object alive while suspended.
// Cancelling the wait aborts the connection attempt.
async::awaitable<Status> TcpConn::WaitConnected() {
  auto self = shared_from_this();
  while (state_ == State::kSynSent) {
    co_await writable_.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      Abort();
      co_return Fail(Error::FromCode(asio::error::operation_aborted));
    }
  }
  if (error_) co_return Fail(*error_);
  if (state_ == State::kClosed) co_return Fail(ErrNetClosed());
  co_return Ok();
}

TcpConn::~TcpConn() = default;

// True in the states where the peer's FIN has not been taken in yet.
bool TcpConn::CanReceive() const {
  return state_ == State::kEstablished || state_ == State::kFinWait1 || state_ == State::kFinWait2;
}

// Covers the states after our FIN as well, because lost data or the FIN itself may still need
// resending there. New application data is kept out by fin_queued_ in Write, not by this test.
bool TcpConn::CanSend() const {
  return state_ == State::kEstablished || state_ == State::kCloseWait || state_ == State::kFinWait1 ||
         state_ == State::kClosing || state_ == State::kLastAck;
}

// Works out the window field and records it as promised to the peer, so call it only for a segment
// that really goes out. With a shift of 5 and 1000000 bytes free it returns 31250 and puts the
// edge 1000000 bytes past rcv_nxt_.
uint16_t TcpConn::AdvertisedWindow() {
  std::size_t free = rcvbuf_.free();
  // After Close nobody reads any more, so the window is not opened further.
  if (app_closed_) free = 0;
  uint32_t wnd = static_cast<uint32_t>(std::min<std::size_t>(free >> rcv_wscale_, 65535));
  uint32_t edge = rcv_nxt_ + (wnd << rcv_wscale_);
  // Never move the right edge back.
  if (SeqLt(edge, rcv_adv_)) {
    wnd = (rcv_adv_ - rcv_nxt_) >> rcv_wscale_;
    edge = rcv_nxt_ + (wnd << rcv_wscale_);
  }
  rcv_adv_ = edge;
  last_wnd_sent_ = static_cast<uint16_t>(wnd);
  return static_cast<uint16_t>(wnd);
}

// Builds and outputs one segment. It does not touch snd_nxt_, sent_ or the byte counters: callers
// record what they sent. A payload is looked up by its distance from snd_una_, so seq must lie in
// the part still held by sndbuf_.
void TcpConn::SendSegment(uint32_t seq, uint32_t len, uint8_t flags) {
  if (!core_) return;
  TcpHeaderFields h;
  h.src_port = key_.destination.port;
  h.dst_port = key_.source.port;
  h.seq = seq;
  h.ack = rcv_nxt_;
  h.flags = flags;
  if (flags & kTcpSyn) {
    // The window in a SYN is never scaled, so the promised edge is set from the raw value rather
    // than through AdvertisedWindow.
    h.window = static_cast<uint16_t>(std::min<std::size_t>(rcvbuf_.max(), 65535));
    rcv_adv_ = rcv_nxt_ + h.window;
    uint32_t ip_overhead = key_.source.addr.Is4() ? 40 : 60;
    h.mss = static_cast<uint16_t>(std::min<uint32_t>(core_->options().mtu - ip_overhead, 65495));
    h.sack_permitted = sack_ok_;
    h.wscale = ws_ok_ ? rcv_wscale_ : -1;
  } else {
    h.window = AdvertisedWindow();
  }
  if (ts_ok_) {
    h.timestamp = true;
    h.ts_val = core_->TsNow();
    h.ts_ecr = ts_recent_;
  }
  if (sack_ok_ && !ooo_.empty() && !(flags & kTcpSyn)) {
    // Blocks from the stored out-of-order data; the newest one first.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // Joins stored pieces that touch, so that [100,200) and [200,300) use up one SACK block
    // instead of two.
    for (auto& [off, b] : ooo_) {
      uint64_t end = off + b.size();
      if (!ranges.empty() && ranges.back().second == off) {
        ranges.back().second = end;
      } else {
        ranges.emplace_back(off, end);
      }
    }
    // TCP has room for 40 bytes of options. Four blocks need 34 of them; with 12 spent on
    // timestamps, only three blocks (26 bytes) still fit.
    std::size_t max_blocks = ts_ok_ ? 3 : 4;
    auto newest = std::find_if(ranges.begin(), ranges.end(),
                               [&](auto& r) { return r.first <= last_ooo_ && last_ooo_ < r.second; });
    auto add = [&](const std::pair<uint64_t, uint64_t>& r) {
      // Turns a 64-bit stream offset into a sequence number, using that rcv_off_ and rcv_nxt_ mark
      // the same byte. With rcv_off_ 1000 and rcv_nxt_ 5001, the range [1500,2000) is reported as
      // 5501 to 6001.
      uint32_t s = rcv_nxt_ + static_cast<uint32_t>(r.first - rcv_off_);
      uint32_t e = rcv_nxt_ + static_cast<uint32_t>(r.second - rcv_off_);
      h.sack[h.sack_count++] = {s, e};
    };
    if (newest != ranges.end()) add(*newest);
    for (auto it = ranges.rbegin(); it != ranges.rend() && h.sack_count < max_blocks; ++it) {
      if (newest != ranges.end() && &*it == &*newest) continue;
      add(*it);
    }
  }
  std::span<const uint8_t> p1, p2;
  if (len > 0) {
    // The send buffer starts at the oldest unacknowledged byte, hence the offset from snd_una_.
    auto [a, b] = sndbuf_.Peek(seq - snd_una_, len);
    p1 = a;
    p2 = b;
  }
  std::size_t n = BuildTcp(core_->Scratch(), key_.destination.addr, key_.source.addr, h, p1, p2);
  core_->Output(std::span<const uint8_t>(core_->Scratch(), n));
  // Any segment with the ACK flag carries the newest rcv_nxt_, so it also settles a delayed ACK.
  if (flags & kTcpAck) {
    ack_pending_ = false;
    segs_since_ack_ = 0;
  }
}

void TcpConn::SendSynAck() {
  rtt_start_ = core_->Now();
  SendSegment(iss_, 0, kTcpSyn | kTcpAck);
}

void TcpConn::SendAck() { SendSegment(snd_nxt_, 0, kTcpAck); }

// Built directly, so the window bookkeeping stays untouched. Callers send it before Reset, because
// Terminate hands the connection to the core for retirement.
void TcpConn::SendRst() {
  if (!core_) return;
  TcpHeaderFields h;
  h.src_port = key_.destination.port;
  h.dst_port = key_.source.port;
  h.seq = snd_nxt_;
  h.ack = rcv_nxt_;
  h.flags = kTcpRst | kTcpAck;
  std::size_t n = BuildTcp(core_->Scratch(), key_.destination.addr, key_.source.addr, h, {}, {});
  core_->Output(std::span<const uint8_t>(core_->Scratch(), n));
}

void TcpConn::AckNow() { SendAck(); }

// Puts the ACK off by registering with the core. If a data segment carries it first, ack_pending_
// is cleared and a later FlushAck does nothing.
void TcpConn::AckLater() {
  ack_pending_ = true;
  if (core_) core_->NeedAck(this);
}

void TcpConn::FlushAck() {
  if (ack_pending_ && state_ != State::kClosed) SendAck();
}

// Doubles the timeout for each retry, up to the configured maximum. With an rto_ of 1 s, three
// retries give 8 s, and six would give 64 s but are held to the default 60 s.
void TcpConn::ArmRto() {
  if (!core_) return;
  rto_at_ = core_->Now() + rto_ * (1 << std::min(retries_, 10));
  auto max = core_->Now() + core_->options().rto_max;
  if (rto_at_ > max) rto_at_ = max;
}

// A deadline that is off holds SteadyTime::max(), so the minimum is the next one that is really
// set.
void TcpConn::UpdateTimer() {
  if (!core_) return;
  SteadyTime at = std::min({rto_at_, ka_at_, close_at_, tlp_at_});
  // Only ever move the queued wake-up earlier: a wake-up that comes too
  // soon just re-queues, and this keeps the timer queue out of the per-ACK
  // path (every segment pushes the keep-alive and RTO deadlines later).
  if (at < scheduled()) core_->Schedule(this, at);
}

// Standard smoothed RTT with variance. A first sample of 100 ms gives srtt_ 100, rttvar_ 50 and a
// timeout of 300 ms; a second of 60 ms gives 95, 47.5 and 285 ms. The variance is updated first
// because it needs the old srtt_.
void TcpConn::RttSample(microseconds r) {
  if (r.count() < 0) return;
  if (!have_rtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
    have_rtt_ = true;
  } else {
    microseconds delta = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  microseconds rto = srtt_ + std::max(microseconds(1000), 4 * rttvar_);
  rto_ = std::clamp(rto, duration_cast<microseconds>(core_->options().rto_min),
                    duration_cast<microseconds>(core_->options().rto_max));
}

// Entry point for each segment of this connection. The order of checks matters: handshake states
// first, then the window test, RST, SYN and ACK validity, and only then anything that changes the
// send or receive state.
void TcpConn::Input(const TcpSegment& seg) {
  if (!core_ || state_ == State::kClosed) return;
  SteadyTime now = core_->Now();
  last_rx_ = now;
  // Whatever arrives shows that the peer is alive, even a segment refused further down.
  ka_probes_ = 0;

  if (state_ == State::kSynSent) {
    InputSynSent(seg);
    return;
  }
  if (state_ == State::kSynReceived) {
    if (seg.flags & kTcpRst) {
      // Ends without an error value, since the handler has not been given this connection yet.
      if (seg.seq == rcv_nxt_) Terminate();
      return;
    }
    if (seg.flags & kTcpSyn) {
      // A retransmitted SYN: our SYN-ACK was lost.
      if (seg.seq == irs_ && !(seg.flags & kTcpAck)) SendSynAck();
      return;
    }
    if (!(seg.flags & kTcpAck)) return;
    if (seg.ack != iss_ + 1) {
      TcpHeaderFields h;
      h.src_port = key_.destination.port;
      h.dst_port = key_.source.port;
      h.seq = seg.ack;
      h.flags = kTcpRst;
      std::size_t n = BuildTcp(core_->Scratch(), key_.destination.addr, key_.source.addr, h, {}, {});
      core_->Output(std::span<const uint8_t>(core_->Scratch(), n));
      return;
    }
    // Processing goes on below after this, because the ACK that completes the handshake may
    // already carry data.
    EnterEstablished(seg);
    // The handler may have closed or reset the stream already.
    if (!core_ || state_ == State::kClosed) return;
  }

  if (state_ == State::kTimeWait) {
    if (seg.flags & kTcpRst) {
      if (seg.seq == rcv_nxt_) Terminate();
      return;
    }
    if (seg.flags & kTcpFin) {
      AckNow();
      // A repeated FIN means our last ACK was lost, so the wait starts over.
      close_at_ = now + core_->options().time_wait;
      UpdateTimer();
    }
    return;
  }

  // Sequence check: some part of the segment must fall in the window.
  uint32_t len = seg.SeqLen();
  // Both ends are inclusive, so a bare ACK passes even when the window is closed. With rcv_nxt_
  // 1000, an empty segment at 999 fails; that is how a keep-alive probe gets its ACK from the
  // branch below.
  bool acceptable = SeqGe(seg.seq + len, rcv_nxt_) && SeqLe(seg.seq, rcv_adv_);
  if (!acceptable) {
    if (!(seg.flags & kTcpRst)) AckNow();
    return;
  }
  if (seg.flags & kTcpRst) {
    if (seg.seq == rcv_nxt_) {
      Reset(ResetError());
    } else {
      AckNow();  // challenge ACK against blind resets
    }
    return;
  }
  if (seg.flags & kTcpSyn) {
    AckNow();
    return;
  }
  if (!(seg.flags & kTcpAck)) return;
  // Only a segment starting at or before rcv_nxt_ may update the echoed timestamp. One from beyond
  // a hole would make the peer measure too short a round trip.
  if (ts_ok_ && seg.options.has_timestamp && SeqLe(seg.seq, rcv_nxt_) &&
      SeqGe(seg.options.ts_val, ts_recent_)) {
    ts_recent_ = seg.options.ts_val;
  }
  // Acknowledges something we never sent: answer with our real position and ignore the rest.
  if (SeqGt(seg.ack, snd_max_)) {
    AckNow();
    return;
  }
  // ACKs come before data, and sending comes last so it can use the window just opened. Each step
  // may end the connection, hence the checks in between.
  ProcessAck(seg);
  if (!core_ || state_ == State::kClosed) return;
  ProcessData(seg);
  if (!core_ || state_ == State::kClosed) return;
  TrySend();
  if (core_ && core_->options().keepalive && state_ != State::kClosed) {
    ka_at_ = now + core_->options().keepalive_idle;
  }
  UpdateTimer();
}

// Moves the connection from half-open to established. The core is told last, as the handler then
// runs inside this call and may close the stream; Input therefore checks the state again.
void TcpConn::EnterEstablished(const TcpSegment& seg) {
  if (in_half_open) {
    core_->half_open_.erase(half_open_pos);
    in_half_open = false;
  }
  state_ = State::kEstablished;
  // The handshake gives the first RTT sample unless the SYN-ACK was resent.
  if (retries_ == 0) RttSample(duration_cast<microseconds>(core_->Now() - rtt_start_));
  // Stepping past the SYN here means ProcessAck sees no newly acknowledged bytes and does not take
  // the SYN for data.
  snd_una_ = seg.ack;
  snd_wnd_ = static_cast<uint32_t>(seg.window) << snd_wscale_;
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
  retries_ = 0;
  rto_at_ = SteadyTime::max();
  if (core_->options().keepalive) ka_at_ = core_->Now() + core_->options().keepalive_idle;
  core_->Established(this);
}

// Each entry of sent_ counts in exactly one of inflight_, lost_bytes_ and sacked_bytes_. Whoever
// changes its flags must move its length between them, as here.
void TcpConn::MarkLost(SentSeg& s) {
  if (s.sacked || s.lost) return;
  s.lost = true;
  inflight_ -= s.len;
  lost_bytes_ += s.len;
}

// Marks segments the peer holds beyond a hole and returns the latest send time among those newly
// marked and sent only once, or a zero time if there are none. Only whole segments count: for
// [1000,2000) and [2000,3000), a block [1500,3000) marks just the second.
SteadyTime TcpConn::ApplySack(const TcpSegment& seg) {
  SteadyTime newest{};
  for (int i = 0; i < seg.options.sack_count; ++i) {
    uint32_t s = seg.options.sack[i].first, e = seg.options.sack[i].second;
    if (!SeqLt(s, e) || SeqLe(e, snd_una_) || SeqGt(e, snd_max_)) continue;
    // Segments wholly inside the block; the first one is found by offset.
    auto it = std::lower_bound(sent_.begin(), sent_.end(), s,
                               [&](const SentSeg& x, uint32_t v) { return SeqLt(x.seq + x.len, v + 1); });
    for (; it != sent_.end() && SeqLe(it->seq + it->len, e); ++it) {
      if (it->sacked || SeqLt(it->seq, s)) continue;
      if (it->lost) {
        lost_bytes_ -= it->len;
      } else {
        inflight_ -= it->len;
      }
      it->sacked = true;
      it->lost = false;
      sacked_bytes_ += it->len;
      // A resent segment is left out, since it is unknown which copy arrived.
      if (!it->rtx && it->sent > newest) newest = it->sent;
    }
  }
  return newest;
}

void TcpConn::DetectLoss(SteadyTime newest_delivered) {
  // A segment sent well before one that has since arrived is lost
  // (time-based detection); the classic three-duplicate rule covers the
  // first hole when nothing is timed.
  if (newest_delivered > SteadyTime{}) {
    // Allows for reordering by a quarter of the RTT. With srtt_ at 40 ms, a segment sent 15 ms
    // before a delivered one is lost, while one sent 8 ms before it is not.
    auto reo = std::max<Duration>(srtt_ / 4, std::chrono::microseconds(250));
    for (auto& s : sent_) {
      if (!s.sacked && !s.lost && s.sent + reo < newest_delivered) MarkLost(s);
    }
  }
  if (!sent_.empty() && lost_bytes_ == 0 &&
      (dupacks_ >= 3 || (sack_ok_ && sacked_bytes_ >= 3 * mss_))) {
    // This rule proves only the first hole, so a single segment is marked.
    for (auto& s : sent_) {
      if (!s.sacked) {
        MarkLost(s);
        break;
      }
    }
  }
  // A new loss episode; losses found while repairing the last one (after a
  // time-out, say) do not shrink the window again.
  if (lost_bytes_ > 0 && !in_recovery_ && !SeqLt(snd_una_, no_reduce_until_)) {
    in_recovery_ = true;
    // Recovery lasts until everything sent up to now is acknowledged.
    recover_ = snd_max_;
    cc_->OnLoss(inflight_ + lost_bytes_, core_->Now());
    no_reduce_until_ = snd_max_;
  }
}

// Applies the window and the acknowledgement: releases sent bytes, settles the counters, takes an
// RTT sample, restarts timers and moves the closing states on. May end the connection.
void TcpConn::ProcessAck(const TcpSegment& seg) {
  SteadyTime now = core_->Now();
  uint32_t wnd = static_cast<uint32_t>(seg.window) << snd_wscale_;
  bool window_changed = false;
  // Takes the window only from a segment at least as new as the one that set it last, so a
  // reordered old segment cannot bring back a stale value.
  if (SeqLt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && SeqLe(snd_wl2_, seg.ack))) {
    window_changed = wnd != snd_wnd_;
    snd_wnd_ = wnd;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
  }
  if (SeqLt(seg.ack, snd_una_)) return;  // an old duplicate
  SteadyTime newest{};
  if (sack_ok_ && seg.options.sack_count) newest = ApplySack(seg);
  uint32_t acked = seg.ack - snd_una_;
  if (acked > 0) {
    // The FIN takes a sequence number but no byte in the buffer. With 500 bytes left and the FIN
    // sent, an ACK for 501 must consume only 500.
    uint32_t data_acked = std::min<uint32_t>(acked, static_cast<uint32_t>(sndbuf_.size()));
    bool fin_acked = fin_sent_ && SeqGt(seg.ack, FinSeq());
    sndbuf_.Consume(data_acked);
    snd_una_ = seg.ack;
    if (SeqLt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    while (!sent_.empty() && SeqLe(sent_.front().seq + sent_.front().len, snd_una_)) {
      auto& s = sent_.front();
      if (s.sacked) {
        sacked_bytes_ -= s.len;
      } else if (s.lost) {
        lost_bytes_ -= s.len;
      } else {
        inflight_ -= s.len;
        // Plain cumulative delivery also feeds the time-based loss detection.
        if (!s.rtx && s.sent > newest) newest = s.sent;
      }
      sent_.pop_front();
    }
    if (!sent_.empty() && SeqLt(sent_.front().seq, snd_una_)) {
      // Partly acknowledged (a probe byte, say): keep the rest.
      auto& s = sent_.front();
      uint32_t cut = snd_una_ - s.seq;
      if (s.sacked) {
        sacked_bytes_ -= cut;
      } else if (s.lost) {
        lost_bytes_ -= cut;
      } else {
        inflight_ -= cut;
      }
      s.seq = snd_una_;
      s.len -= cut;
    }
    if (ts_ok_ && seg.options.has_timestamp && seg.options.ts_ecr != 0) {
      // The echo is our own TsNow value coming back, in milliseconds; an echo of zero is treated
      // as absent.
      RttSample(std::chrono::milliseconds(core_->TsNow() - seg.options.ts_ecr));
    } else if (rtt_timing_ && SeqGt(seg.ack, rtt_seq_)) {
      RttSample(duration_cast<microseconds>(now - rtt_start_));
    }
    if (rtt_timing_ && SeqGt(seg.ack, rtt_seq_)) rtt_timing_ = false;
    // New data got through, so the back-off of both retransmission and window probes starts
    // afresh.
    retries_ = 0;
    persist_ = false;
    probes_ = 0;
    if (in_recovery_) {
      if (SeqGe(seg.ack, recover_)) {
        in_recovery_ = false;
        cc_->OnRecoveryExit();
      } else if (!sack_ok_ && !sent_.empty()) {
        MarkLost(sent_.front());  // partial ACK: the next segment is lost too
      }
    } else {
      // The congestion window grows only outside recovery.
      cc_->OnAck(data_acked, now, srtt_);
    }
    dupacks_ = 0;
    if (snd_una_ == snd_max_) {
      rto_at_ = SteadyTime::max();
      tlp_at_ = SteadyTime::max();
    } else {
      ArmRto();
      ArmTlp();
    }
    if (data_acked > 0) writable_.Notify();
    if (fin_acked) {
      switch (state_) {
        case State::kFinWait1:
          state_ = State::kFinWait2;
          // The limit applies only once the application has closed fully. After CloseWrite alone
          // the peer may go on sending for as long as it likes.
          if (app_closed_) close_at_ = now + core_->options().fin_wait2_timeout;
          break;
        case State::kClosing:
          state_ = State::kTimeWait;
          close_at_ = now + core_->options().time_wait;
          rto_at_ = ka_at_ = tlp_at_ = SteadyTime::max();
          break;
        case State::kLastAck:
          Terminate();
          return;
        default:
          break;
      }
    }
  } else if (seg.payload.empty() && !(seg.flags & (kTcpSyn | kTcpFin)) && snd_max_ != snd_una_ &&
             !window_changed) {
    // A duplicate ACK: something arrived beyond a hole.
    ++dupacks_;
  }
  // Done last, when the counters and the duplicate count reflect this ACK.
  if (snd_una_ != snd_max_) DetectLoss(newest);
}

// Takes in payload and FIN. Positions are turned into 64-bit stream offsets, so the out-of-order
// map never has to deal with sequence wrap-around.
void TcpConn::ProcessData(const TcpSegment& seg) {
  if (seg.payload.empty() && !(seg.flags & kTcpFin)) return;
  if (!CanReceive()) {
    // After the peer's FIN: a retransmitted FIN (our ACK was lost) or data
    // beyond it; either way the peer needs our ACK again.
    AckNow();
    return;
  }
  if (app_closed_ && !seg.payload.empty()) {
    // Nobody will read this: tell the peer at once.
    SendRst();
    Reset(ResetError());
    return;
  }
  // The signed difference stays right across the wrap: seq 0xFFFFFFFB against an rcv_nxt_ of 5
  // gives -10.
  int32_t rel = static_cast<int32_t>(seg.seq - rcv_nxt_);
  auto data = seg.payload;
  uint64_t off = rcv_off_;
  if (rel < 0) {
    // Starts before what we have: drop the old part.
    uint32_t skip = static_cast<uint32_t>(-rel);
    // All the data may be old while the FIN is new. A 100-byte segment starting 100 before
    // rcv_nxt_ has its FIN exactly at rcv_nxt_, so it must not be dropped as a duplicate.
    bool fin_is_new = (seg.flags & kTcpFin) && skip == data.size();
    if (skip > data.size() || (skip == data.size() && !fin_is_new)) {
      AckNow();  // a duplicate: the peer lost our ACK
      return;
    }
    data = data.subspan(skip);
  } else {
    off = rcv_off_ + static_cast<uint32_t>(rel);
  }
  // Trim to the window we advertised.
  uint64_t edge = rcv_off_ + (rcv_adv_ - rcv_nxt_);
  bool trimmed = false;
  if (off + data.size() > edge) {
    data = data.first(off >= edge ? 0 : static_cast<std::size_t>(edge - off));
    trimmed = true;
  }
  // A FIN comes after the last byte, so it cannot count when bytes before it were cut off.
  bool fin = (seg.flags & kTcpFin) && !trimmed;
  if (off == rcv_off_) {
    // The buffer may take less than offered. rcv_nxt_ moves only by what was stored, so the peer
    // will resend the rest.
    std::size_t n = rcvbuf_.Append(data);
    rcv_off_ += n;
    rcv_nxt_ += static_cast<uint32_t>(n);
    if (fin && n == data.size()) ooo_fin_ = rcv_off_;
    bool had_ooo = !ooo_.empty();
    ConsumeInOrder();
    if (n > 0) readable_.Notify();
    // ACK at once when stored data was waiting behind a hole or the segment added no bytes;
    // otherwise acknowledge every second segment and delay the one in between.
    if (had_ooo || data.empty()) {
      AckNow();
    } else if (++segs_since_ack_ >= 2 || peer_fin_) {
      AckNow();
    } else {
      AckLater();
    }
  } else {
    // Out of order: keep it (bounded) and ACK at once so the sender sees
    // the hole through duplicate ACKs and SACK blocks.
    if (!data.empty() && ooo_.size() < core_->options().max_out_of_order_segments) {
      // Stores only the gaps between pieces already held, so pieces never overlap. If [100,200) is
      // held and [50,250) arrives, [50,100) and [200,250) are added.
      uint64_t cur = off, end = off + data.size();
      auto it = ooo_.upper_bound(cur);
      if (it != ooo_.begin()) {
        auto prev = std::prev(it);
        cur = std::max(cur, prev->first + prev->second.size());
      }
      while (cur < end) {
        uint64_t stop = end;
        if (it != ooo_.end() && it->first < stop) stop = it->first;
        if (stop > cur) {
          auto piece = data.subspan(static_cast<std::size_t>(cur - off), static_cast<std::size_t>(stop - cur));
          ooo_.emplace(cur, std::vector<uint8_t>(piece.begin(), piece.end()));
          ooo_bytes_ += piece.size();
        }
        if (it == ooo_.end()) break;
        cur = std::max(cur, it->first + it->second.size());
        ++it;
      }
      last_ooo_ = off;
    }
    // Only the FIN's position is noted; ConsumeInOrder acts on it once the stream gets there.
    if (fin) ooo_fin_ = off + data.size();
    AckNow();
  }
}

// Moves stored pieces that now join the stream into the receive buffer, then applies a FIN that
// has been reached. Runs after in-order data arrives and after Read frees room.
void TcpConn::ConsumeInOrder() {
  while (!ooo_.empty()) {
    auto it = ooo_.begin();
    if (it->first > rcv_off_) break;
    uint64_t end = it->first + it->second.size();
    if (end > rcv_off_) {
      // The front of a piece may already have been delivered, for instance when an earlier pass
      // ran out of buffer halfway through it.
      std::size_t skip = static_cast<std::size_t>(rcv_off_ - it->first);
      std::span<const uint8_t> rest(it->second.data() + skip, it->second.size() - skip);
      std::size_t n = rcvbuf_.Append(rest);
      rcv_off_ += n;
      rcv_nxt_ += static_cast<uint32_t>(n);
      if (n < rest.size()) break;  // buffer full; keep the remainder
    }
    ooo_bytes_ -= it->second.size();
    ooo_.erase(it);
  }
  if (ooo_fin_ && *ooo_fin_ == rcv_off_ && !peer_fin_) {
    peer_fin_ = true;
    // The FIN takes a sequence number but no stream offset, so rcv_off_ stays where it is.
    rcv_nxt_ += 1;
    ooo_fin_.reset();
    readable_.Notify();
    SteadyTime now = core_->Now();
    switch (state_) {
      case State::kEstablished:
        state_ = State::kCloseWait;
        break;
      case State::kFinWait1:
        // Our FIN is not acknowledged yet (else we would be in FIN-WAIT-2).
        state_ = State::kClosing;
        break;
      case State::kFinWait2:
        state_ = State::kTimeWait;
        close_at_ = now + core_->options().time_wait;
        rto_at_ = ka_at_ = tlp_at_ = SteadyTime::max();
        break;
      default:
        break;
    }
  }
}

void TcpConn::SendData(uint32_t seq, uint32_t len, bool fin) {
  // For a FIN, len is the one sequence number it takes, not payload, so no bytes are sent with it.
  SendSegment(seq, fin ? 0 : len, fin ? (kTcpFin | kTcpAck) : (kTcpAck | kTcpPsh));
}

// Sends what both windows allow: lost segments first, then new data, then a queued FIN. Called
// after each event that may open room: an ACK, a write, a close or a time-out.
void TcpConn::TrySend() {
  if (!core_ || !CanSend()) return;
  SteadyTime now = core_->Now();
  // Limits one call to 256 rounds so that a single connection cannot hold the executor for long.
  for (int budget = 0; budget < 256; ++budget) {
    uint32_t cwnd = cc_->cwnd();
    // Lost segments go first.
    if (lost_bytes_ > 0 && inflight_ < cwnd) {
      auto it = std::find_if(sent_.begin(), sent_.end(), [](const SentSeg& s) { return s.lost; });
      if (it == sent_.end()) {
        lost_bytes_ = 0;  // nothing is marked after all
        continue;
      }
      SendData(it->seq, it->len, it->fin);
      // A resend moves the bytes from lost back to in flight; rtx keeps the segment out of later
      // timing.
      it->lost = false;
      it->rtx = true;
      it->sent = now;
      lost_bytes_ -= it->len;
      inflight_ += it->len;
      core_->mutable_stats().tcp_retransmits++;
      if (rto_at_ == SteadyTime::max()) ArmRto();
      continue;
    }
    uint32_t sent_off = snd_nxt_ - snd_una_;
    uint32_t unsent = sent_off < sndbuf_.size() ? static_cast<uint32_t>(sndbuf_.size()) - sent_off : 0;
    // Signed, because the peer's window can be smaller than what is already out: 1000 against 3000
    // gives -2000 and nothing new is sent.
    int64_t wnd_room = int64_t(snd_wnd_) - int64_t(sent_off);
    int64_t cwnd_room = int64_t(cwnd) - int64_t(inflight_);
    int64_t room = std::min(wnd_room, cwnd_room);
    if (unsent > 0 && room > 0) {
      // With an MSS of 8948, 20000 bytes unsent and room for 12000, the first round sends 8948.
      // The next could send only 3052 of the remaining 11052, so it stops and waits for an ACK.
      uint32_t len = static_cast<uint32_t>(std::min<int64_t>({int64_t(mss_), int64_t(unsent), room}));
      // Avoid silly small segments while data is in flight.
      if (len < mss_ && len < unsent && snd_nxt_ != snd_una_) break;
      uint32_t seq = snd_nxt_;
      SendData(seq, len, false);
      sent_.push_back(SentSeg{seq, len, now, false, false, false, false});
      inflight_ += len;
      snd_nxt_ += len;
      if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      // Without timestamps, one segment at a time is timed for the RTT.
      if (!rtt_timing_ && !ts_ok_) {
        rtt_timing_ = true;
        rtt_seq_ = seq;
        rtt_start_ = now;
      }
      if (rto_at_ == SteadyTime::max()) ArmRto();
      ArmTlp();
      continue;
    }
    // The FIN goes out only after the last buffered byte, and it does not wait for window room.
    if (fin_queued_ && unsent == 0 && !fin_sent_) {
      SendData(snd_nxt_, 1, true);
      sent_.push_back(SentSeg{snd_nxt_, 1, now, false, false, false, true});
      inflight_ += 1;
      fin_sent_ = true;
      snd_nxt_ += 1;
      if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (state_ == State::kEstablished) state_ = State::kFinWait1;
      if (state_ == State::kCloseWait) state_ = State::kLastAck;
      if (rto_at_ == SteadyTime::max()) ArmRto();
    }
    break;
  }
  // Zero window with data waiting and nothing in flight: probe it.
  uint32_t sent_off = snd_nxt_ - snd_una_;
  // With nothing in flight no ACK is due, so a lost window update would stall the connection for
  // good. The RTO deadline is borrowed to time the window probes.
  if (snd_una_ == snd_max_ && sent_off < sndbuf_.size() && snd_wnd_ == 0 && rto_at_ == SteadyTime::max()) {
    persist_ = true;
    probe_sent_ = now;
    ArmRto();
  }
}

void TcpConn::ArmTlp() {
  if (!core_ || in_recovery_ || !have_rtt_) return;
  // Two round trips, at least 10 ms: with srtt_ at 40 ms the probe is due after 80 ms, ahead of
  // the default minimum RTO of 200 ms.
  tlp_at_ = core_->Now() + std::max<Duration>(2 * srtt_, std::chrono::milliseconds(10));
}

// Wake-ups may come early, so each deadline is compared with now. An expired one is switched off
// before it is handled and set again only if still needed.
void TcpConn::OnTimer(SteadyTime now) {
  if (!core_ || state_ == State::kClosed) return;
  if (now >= close_at_) {
    Terminate();
    return;
  }
  if (now >= tlp_at_) {
    tlp_at_ = SteadyTime::max();
    // Tail loss probe: resend the newest outstanding segment so that the
    // peer's answer (with SACK) reveals losses without waiting for the RTO.
    if (snd_una_ != snd_max_ && !in_recovery_ && now < rto_at_) {
      for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
        if (it->sacked) continue;
        SendData(it->seq, it->len, it->fin);
        // The counters stay as they are, as this is a second copy of a segment already counted.
        it->rtx = true;
        core_->mutable_stats().tcp_retransmits++;
        break;
      }
    }
  }
  if (now >= rto_at_) {
    rto_at_ = SteadyTime::max();
    if (state_ == State::kSynSent) {
      // With the default 1 s start and five retries, SYNs leave at 0, 1, 3, 7, 15 and 31 s, and
      // the attempt fails at 63 s.
      if (++retries_ > core_->options().syn_ack_retries) {
        Reset(Error::Timeout("connect: connection timed out"));
        return;
      }
      rtt_start_ = now;
      SendSegment(iss_, 0, kTcpSyn);
      ArmRto();
    } else if (state_ == State::kSynReceived) {
      if (++retries_ > core_->options().syn_ack_retries) {
        Terminate();
        return;
      }
      SendSynAck();
      ArmRto();
    } else if (persist_ && snd_wnd_ == 0) {
      // Window probe: one byte past the closed window, without treating
      // the silence as congestion.
      if (last_rx_ < probe_sent_ && ++retries_ > core_->options().max_retransmits) {
        SendRst();
        Reset(Error::Timeout("connection timed out"));
        return;
      }
      uint32_t sent_off = snd_nxt_ - snd_una_;
      if (sent_off > 0) {
        // An earlier probe byte is still unacknowledged, so that same byte is sent again rather
        // than a further one.
        SendSegment(snd_una_, 1, kTcpAck);
      } else if (!sndbuf_.empty()) {
        SendSegment(snd_nxt_, 1, kTcpAck);
        sent_.push_back(SentSeg{snd_nxt_, 1, now, false, false, false, false});
        inflight_ += 1;
        snd_nxt_ += 1;
        if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      }
      probe_sent_ = now;
      // Back off by the probe count; the peer's answers keep it alive.
      rto_at_ = now + std::min<Duration>(duration_cast<Duration>(rto_) * (1 << std::min(probes_, 6)),
                                          core_->options().rto_max);
      // The probe interval doubles at most six times: an rto_ of 200 ms grows to 12.8 s.
      ++probes_;
    } else if (snd_una_ != snd_max_) {
      if (++retries_ > core_->options().max_retransmits) {
        SendRst();
        Reset(Error::Timeout("connection timed out"));
        return;
      }
      // Everything not selectively acknowledged counts as lost; it is
      // resent from the front as the collapsed window allows.
      cc_->OnTimeout(inflight_ + lost_bytes_, now);
      no_reduce_until_ = snd_max_;
      // Emptying inflight_ lets TrySend below start resending even with a very small congestion
      // window.
      for (auto& s : sent_) MarkLost(s);
      in_recovery_ = false;
      dupacks_ = 0;
      rtt_timing_ = false;
      tlp_at_ = SteadyTime::max();
      ArmRto();
      TrySend();
    }
  }

  if (now >= ka_at_) {
    ka_at_ = SteadyTime::max();
    bool idle = snd_una_ == snd_max_ && sndbuf_.empty();
    if (idle && (state_ == State::kEstablished || state_ == State::kCloseWait)) {
      // With the defaults, probes go out after 60, 75, 90 and 105 s of silence, and the connection
      // is dropped at 120 s.
      if (ka_probes_ >= core_->options().keepalive_count) {
        SendRst();
        Reset(Error::Timeout("connection timed out"));
        return;
      }
      if (ka_probes_ == 0) {
        sndbuf_.Release();
        rcvbuf_.Release();
      }
      ++ka_probes_;
      // One number below snd_una_ is already acknowledged, so the peer finds the segment out of
      // window and has to answer with an ACK.
      SendSegment(snd_una_ - 1, 0, kTcpAck);
      ka_at_ = now + core_->options().keepalive_interval;
    } else if (core_->options().keepalive) {
      ka_at_ = now + core_->options().keepalive_idle;
    }
  }
  UpdateTimer();
}

void TcpConn::MaybeWindowUpdate() {
  if (!core_ || !CanReceive()) return;
  std::size_t free = rcvbuf_.free();
  // The last window was kept in scaled units and must be shifted back to bytes. With a 1 MiB
  // buffer and an MSS of 8948, an update goes out once the window can grow by 35792 bytes.
  std::size_t advertised = static_cast<std::size_t>(last_wnd_sent_) << rcv_wscale_;
  // Tell the peer once the window grew by a useful amount (receiver SWS
  // avoidance), at once when it was closed.
  if (free >= advertised + std::min<std::size_t>(rcvbuf_.max() / 2, 4 * mss_) ||
      (advertised < mss_ && free >= mss_)) {
    AckNow();
  }
}

void TcpConn::Reset(Error e) {
  // Stored before Terminate so that the waiters it wakes find the reason.
  error_ = std::move(e);
  Terminate();
}

// The single way into kClosed while the core is attached; repeated calls do nothing. Without an
// error set, a later Read reports a plain closed connection.
void TcpConn::Terminate() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  rto_at_ = ka_at_ = close_at_ = tlp_at_ = SteadyTime::max();
  readable_.Notify();
  writable_.Notify();
  if (core_) core_->RetireTcp(this);
}

// Cuts the tie to the core. Readers and writers are woken and find an error, an earlier one being
// kept, and methods that need the core then return early.
void TcpConn::Detach() {
  if (!error_) error_ = ErrNetClosed();
  state_ = State::kClosed;
  readable_.Notify();
  writable_.Notify();
  core_ = nullptr;
}

// Buffered bytes are handed out before end of stream or an error is reported, so data that came
// ahead of a FIN or reset is not lost to the reader.
async::awaitable<Result<std::size_t>> TcpConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (!rcvbuf_.empty()) {
      std::size_t n = rcvbuf_.Read(buf);
      // Room freed: out-of-order data may now fit.
      if (!ooo_.empty() && core_) {
        ConsumeInOrder();
      }
      MaybeWindowUpdate();
      if (core_) UpdateTimer();
      co_return n;
    }
    if (buf.empty()) co_return std::size_t{0};
    if (peer_fin_) co_return Fail(ErrEOF());
    if (error_) co_return Fail(*error_);
    if (app_closed_ || state_ == State::kClosed) co_return Fail(ErrNetClosed());
    co_await readable_.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(Error::FromCode(asio::error::operation_aborted));
  }
}

// Returns once all the data is in the send buffer, not when it is sent or acknowledged. The
// caller's span must stay valid until then. On failure the number of bytes already queued is not
// reported.
async::awaitable<Result<std::size_t>> TcpConn::Write(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  std::size_t done = 0;
  while (done < data.size()) {
    if (error_) co_return Fail(*error_);
    if (fin_queued_ || app_closed_ || !CanSend() || !core_) co_return Fail(ErrClosedPipe());
    std::size_t n = sndbuf_.Append(data.subspan(done));
    done += n;
    if (n > 0) {
      TrySend();
      UpdateTimer();
      continue;
    }
    // The buffer is full; ProcessAck notifies when acknowledged bytes leave it.
    co_await writable_.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(Error::FromCode(asio::error::operation_aborted));
  }
  co_return done;
}

// Ends only our sending direction. The FIN follows the data still buffered, and one queued during
// connect is sent by InputSynSent. Calling it again succeeds without effect.
Status TcpConn::CloseWrite() {
  if (error_) return Fail(*error_);
  if (!core_ || state_ == State::kClosed) return Fail(ErrNetClosed());
  if (fin_queued_) return Ok();
  fin_queued_ = true;
  TrySend();
  UpdateTimer();
  return Ok();
}

void TcpConn::Close() {
  if (app_closed_) return;
  app_closed_ = true;
  if (!core_ || state_ == State::kClosed) return;
  if (!rcvbuf_.empty() || !ooo_.empty()) {
    // Unread data is lost: say so with a reset, as sockets do.
    SendRst();
    Reset(ResetError());
    return;
  }
  fin_queued_ = true;
  // Our FIN was acknowledged before this close, when ProcessAck had no reason to set the limit, so
  // it is set here.
  if (state_ == State::kFinWait2) close_at_ = core_->Now() + core_->options().fin_wait2_timeout;
  TrySend();
  UpdateTimer();
}

void TcpConn::Abort() {
  app_closed_ = true;
  if (!core_ || state_ == State::kClosed) return;
  SendRst();
  Reset(Error::FromCode(asio::error::connection_aborted));
}

// Dropping the stream closes the connection, with a FIN or, if data was left unread, a reset.
// After an explicit Close this does nothing.
TcpStream::~TcpStream() { conn_->Close(); }

}  // namespace bk::tun::stack
