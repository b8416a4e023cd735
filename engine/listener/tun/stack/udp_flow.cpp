/*
 * Queues the datagrams a TUN client sends on one flow and turns replies into IP packets for it.
 * Deliver fills queue_ and wakes Receive through readable_, while Send builds a packet towards
 * key_.source and hands its fragments to the core. Traffic in both directions moves last_, which
 * OnTimer checks before it closes an idle flow. Close and Detach set core_ to null, so later calls
 * must test it or closed_ first.
 */
#include "engine/listener/tun/stack/udp_flow.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

namespace bk::tun::stack {

namespace asio = boost::asio;

UdpFlow::UdpFlow(StackCore& core, const FlowKey& key, const FlowKey& table_key)
    : core_(&core), key_(key), table_key_(table_key), readable_(core.executor()) {
  Touch();
}

UdpFlow::~UdpFlow() = default;

void UdpFlow::Touch() {
  if (!core_) return;
  last_ = core_->Now();
  // The queued expiry re-checks last_, so it is set only once per period.
  if (scheduled() == SteadyTime::max()) core_->Schedule(this, last_ + core_->options().udp_timeout);
}

void UdpFlow::Deliver(const Endpoint& destination, std::span<const uint8_t> payload) {
  if (closed_) return;
  // Runs before the queue check, so a datagram dropped for a slow reader still keeps the flow
  // alive.
  Touch();
  if (queue_.size() >= core_->options().udp_queue_datagrams) return;  // the reader is behind: drop
  queue_.push_back(Datagram{destination, std::vector<uint8_t>(payload.begin(), payload.end())});
  readable_.Notify();
}

async::awaitable<Result<Datagram>> UdpFlow::Receive() {
  auto self = shared_from_this();
  for (;;) {
    // Checked ahead of closed_, so datagrams queued before the close are still handed out before
    // ErrEOF.
    if (!queue_.empty()) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      co_return d;
    }
    if (closed_) co_return Fail(ErrEOF());
    co_await readable_.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(Error::FromCode(asio::error::operation_aborted));
  }
}

Status UdpFlow::Send(std::span<const uint8_t> payload, const Endpoint& from) {
  if (closed_ || !core_) return Fail(ErrNetClosed());
  if (from.addr.family != key_.source.addr.family) return Fail("udp reply address family mismatch");
  if (payload.size() > 65535 - 8 - 40) return Fail("udp payload too large");
  Touch();
  auto packet = BuildUdp(from, key_.source, payload);
  for (auto& f : Fragment(std::move(packet), core_->options().mtu, core_->frag_ident_++)) core_->Output(f);
  return Ok();
}

void UdpFlow::OnTimer(SteadyTime now) {
  if (closed_ || !core_) return;
  SteadyTime expiry = last_ + core_->options().udp_timeout;
  // With a 30 s timeout and last_ at 10 s, a timer that fires at 30 s is set again for 40 s.
  if (now < expiry) {
    core_->Schedule(this, expiry);
    return;
  }
  Close();
}

void UdpFlow::Close() {
  if (closed_) return;
  auto self = shared_from_this();  // the stack's table may hold the last reference
  closed_ = true;
  readable_.Notify();
  if (core_) {
    core_->Schedule(this, SteadyTime::max());
    core_->RemoveUdp(table_key_);
    core_ = nullptr;
  }
}

// Unlike Close, this leaves the timer and the core's table untouched.
void UdpFlow::Detach() {
  closed_ = true;
  readable_.Notify();
  core_ = nullptr;
}

}  // namespace bk::tun::stack
