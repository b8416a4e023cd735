/*
 * Implements the outbounds that need no proxy server: one reaches the destination itself, one
 * answers from the engine's DNS, one refuses traffic, and one marks the metadata and returns an
 * empty connection. Their dial methods make a raw connection and pass it through NewConn or
 * NewPacketConn, which take care of chains and deadlines. Metadata is shared with the caller, so
 * the addresses and marks written during a dial are visible after it. The factories at the end fix
 * the name, the kind and the drop behaviour.
 */
#include "engine/adapter/outbound/direct.h"

#include "engine/common/clock/clock.h"
#include "engine/common/net/deadline/pipe.h"
#include "engine/dns/relay.h"
#include "engine/log/log.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>

namespace bk::outbound {
namespace {

// A stream that ends at once; the drop form holds a buffer read for 60 s.
class nopConn final : public net::Conn {
 public:
  explicit nopConn(bool drop) : drop_(drop) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrEOF()); }
  awaitable<Status> ReadBuffer(buf::Buffer&) override {
    // Only a buffer read is held; a plain Read ends at once in both forms.
    if (drop_) co_await DefaultClock().Sleep(std::chrono::seconds(60));
    co_return Fail(ErrEOF());
  }
  awaitable<Status> WriteBuffer(buf::Buffer b) override {
    // The buffer was handed over by value, so it is released here although nothing is sent.
    b.Release();
    co_return Fail(ErrEOF());
  }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
  // Socket-like: it needs no deadline emulation.
  int NativeHandle() const override { return 0; }

 private:
  bool drop_;
};

// Reads end at once, but writes report the full length, so a sender sees its datagrams accepted
// while they are discarded.
class nopPacketConn final : public net::EnhancePacketConn {
 public:
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  awaitable<Result<net::PacketData>> WaitReadFrom() override { co_return Fail(ErrEOF()); }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr&) override {
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return net::MakeUdpAddr(net::AddrPort(net::IpAddr::V4(0, 0, 0, 0), 0)); }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
};

// Datagrams written to it are answered by the engine's DNS; each query runs
// on a task of its own and its answer waits in a one-place queue.
class dnsPacketConn final : public net::EnhancePacketConn, public std::enable_shared_from_this<dnsPacketConn> {
 public:
  // Applies both ways: WriteTo drops larger queries and answer drops larger replies.
  static constexpr std::size_t kMaxPacket = 2048;

  // The queue holds one answer; further answering tasks wait in their send. ctx_ is the parent of
  // each query's timeout, so one cancel_ ends them together.
  explicit dnsPacketConn(boost::asio::any_io_executor ex) : ex_(ex), response_(ex, 1) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
  // Answering tasks hold a shared reference, so none is running here. The cancel covers a
  // connection that was never closed.
  ~dnsPacketConn() override { cancel_(); }

  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    if (closed_.load(std::memory_order_acquire)) co_return Fail(ErrNetClosed());
    // A dropped datagram is reported as sent, in line with UDP, which promises no delivery.
    if (b.size() > kMaxPacket) co_return b.size();
    // fetch_add returns the count before this query, so the limit is reached when that old value
    // equals kDnsMaxInFlight. The refused query must give its place back, or the count would never
    // fall again.
    if (inFlight_.fetch_add(1, std::memory_order_acq_rel) >= kDnsMaxInFlight) {
      inFlight_.fetch_sub(1, std::memory_order_acq_rel);
      log::Debugln("[DNS] too many queries in flight, dropping one");
      co_return b.size();
    }
    // b belongs to the caller and the task outlives this call, so the query is copied first.
    buf::Buffer q = buf::Buffer::Pooled(kMaxPacket);
    q.Write(b);
    async::Spawn(ex_, answer(shared_from_this(), std::move(q), to));
    co_return b.size();
  }

  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await WaitReadFrom();
    if (!p) co_return Fail(p.error());
    // A datagram longer than b is cut to fit and its remainder is lost. With 512 bytes waiting and
    // room for 100, n is 100.
    std::size_t n = std::min(b.size(), p->data.Len());
    if (n > 0) std::memcpy(b.data(), p->data.Bytes().data(), n);
    co_return net::PacketRead{n, p->addr};
  }

  awaitable<Result<net::PacketData>> WaitReadFrom() override {
    if (closed_.load(std::memory_order_acquire)) co_return Fail(ErrNetClosed());
    auto [ec, p] = co_await response_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Checked again after the wait, because Close may have run while the answer was being
    // delivered.
    if (ec || closed_.load(std::memory_order_acquire)) co_return Fail(ErrNetClosed());
    co_return std::move(p);
  }

  Status Close() override {
    // The exchange lets a single caller through; later calls return Ok without touching the
    // channel.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return Ok();
    cancel_();
    // Wakes waiting readers and answering tasks; queued answers are dropped
    // and their buffers go back to the pool.
    response_.close();
    // reset empties the queue and puts the channel back in its initial open state, so closed_, not
    // the channel, tells later calls that the connection is closed.
    response_.reset();
    return Ok();
  }
  net::AddrPtr LocalAddr() const override { return net::MakeUdpAddr(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 53)); }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

 private:
  // self is a parameter, so the coroutine frame keeps the connection alive until the query is
  // finished.
  static awaitable<void> answer(std::shared_ptr<dnsPacketConn> self, buf::Buffer q, net::AddrPtr to) {
    auto [ctx, cancel] = Context::WithTimeout(self->ctx_, std::chrono::seconds(5));
    // This view points into q, so q must stay unchanged until the relay has returned.
    auto query = std::span(reinterpret_cast<const std::uint8_t*>(q.Bytes().data()), q.Len());
    auto a = co_await dns::RelayDnsPacket(ctx, dns::DefaultService(), query, kMaxPacket);
    cancel();
    // A failed or oversized answer is dropped, and the querying side simply gets no reply.
    if (a && a->size() <= kMaxPacket && !self->closed_.load(std::memory_order_acquire)) {
      // The query's buffer is reused; it was requested with kMaxPacket, the same bound just
      // checked for the answer.
      q.Reset();
      q.Write(std::as_bytes(std::span(a->data(), a->size())));
      net::PacketData p{std::move(q), std::move(to)};
      // Waits for room in the queue or the close; a closed queue drops p.
      co_await self->response_.async_send(boost::system::error_code{}, std::move(p),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Done after the send, so an answer waiting for room in the queue still counts as in flight. A
    // slow reader therefore makes WriteTo drop new queries once the limit is reached.
    self->inFlight_.fetch_sub(1, std::memory_order_acq_rel);
  }

  boost::asio::any_io_executor ex_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> inFlight_{0};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, net::PacketData)> response_;
};

// The outbounds built from this support UDP without any setting.
BaseOption fixed(std::string name, constant::AdapterType t) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = t;
  o.UDP = true;
  return o;
}

BaseOption fromBasic(const std::string& name, constant::AdapterType t, const BasicOption& b) {
  BaseOption o = fixed(name, t);
  o.ProviderName = b.ProviderName;
  o.TFO = b.TFO;
  o.MPTCP = b.MPTCP;
  o.Interface = b.Interface;
  o.RoutingMark = b.RoutingMark;
  o.Prefer = constant::ParseDNSPrefer(b.IPVersion);
  return o;
}

dialer::ResolverPtr directResolver() {
  // The direct resolver may be unset; the system resolver then takes its place.
  auto r = dialer::DirectHostResolver();
  return r ? r : dialer::SystemResolver();
}

}  // namespace

Direct::Direct(const BaseOption& opt) : Base(opt), loopBack_(loopback::Detector::New()) {}

awaitable<Result<constant::ConnPtr>> Direct::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // A failed check ends the dial before a socket is opened.
  if (loopBack_) BK_CO_CHECK(loopBack_->CheckConn(*metadata));
  auto opts = DialOptions();
  // For TCP the dialer resolves the host itself, through this resolver; the UDP path below
  // resolves before it listens.
  opts.push_back(dialer::WithResolver(directResolver()));
  auto c = co_await dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), opts);
  if (!c) co_return Fail(c.error());
  net::ConnPtr raw = *c;
  // Wrapped before NewConn, so the wrapper with the chains stays outermost.
  if (loopBack_) raw = loopBack_->NewConn(std::move(raw));
  co_return NewConn(std::move(raw), *this);
}

awaitable<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (loopBack_) BK_CO_CHECK(loopBack_->CheckPacketConn(*metadata));
  // Has to come before ListenPacket, which takes the destination as an address and port.
  BK_CO_CHECK(co_await ResolveUDP(ctx, metadata));
  auto pc = co_await dialer::ListenPacket(ctx, "udp", "", metadata->AddrPort(), DialOptions());
  if (!pc) co_return Fail(pc.error());
  net::PacketConnPtr raw = *pc;
  if (loopBack_) raw = loopBack_->NewPacketConn(std::move(raw));
  co_return NewPacketConn(std::move(raw), Self());
}

awaitable<Status> Direct::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  auto direct = dialer::DirectHostResolver();
  if (!metadata->Host.empty() && (!metadata->DstIP.IsValid() || direct != dialer::DefaultResolver())) {
    auto ip = co_await resolveIPWithResolver(ctx, metadata->Host, Prefer(), direct);
    if (!ip) co_return Fail(Error::Wrap("can't resolve ip", ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Ok();
}

awaitable<Result<constant::ConnPtr>> Dns::DialContext(ContextPtr, MetadataPtr) {
  // The caller gets one end and a relay task serves the other. The task runs under a background
  // context, so it does not end with the dial's own context.
  auto [near, far] = net::deadline::Pipe();
  async::Spawn(co_await boost::asio::this_coro::executor,
               dns::RelayDnsConn(Context::Background(), std::move(far), Duration::zero()));
  co_return NewConn(std::move(near), *this);
}

awaitable<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(ContextPtr, MetadataPtr metadata) {
  log::Debugln("[DNS] hijack udp:{} from {}", metadata->RemoteAddress(), metadata->SourceAddress());
  // Fills in a valid address for later users of the metadata. Queries are answered by the engine's
  // DNS whatever the destination is.
  if (!metadata->DstIP.IsValid()) metadata->DstIP = net::IpAddr::V4(127, 0, 0, 2);
  auto pc = std::make_shared<dnsPacketConn>(co_await boost::asio::this_coro::executor);
  co_return NewPacketConn(std::move(pc), Self());
}

awaitable<Status> Dns::ResolveUDP(ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = net::IpAddr::V4(127, 0, 0, 2);
  co_return Ok();
}

awaitable<Result<constant::ConnPtr>> Reject::DialContext(ContextPtr, MetadataPtr) {
  co_return NewConn(std::make_shared<nopConn>(drop_), *this);
}

awaitable<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(ContextPtr, MetadataPtr metadata) {
  // A rejected flow needs no lookup, so a missing address becomes 0.0.0.0.
  if (!metadata->DstIP.IsValid()) metadata->DstIP = net::IpAddr::V4(0, 0, 0, 0);
  co_return NewPacketConn(std::make_shared<nopPacketConn>(), Self());
}

awaitable<Status> Reject::ResolveUDP(ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = net::IpAddr::V4(0, 0, 0, 0);
  co_return Ok();
}

// A target that was not given leaves its metadata field as it was.
void Rematch::mark(constant::Metadata& m) const {
  if (targetRematchName_) m.RematchName = *targetRematchName_;
  if (targetSubRule_) m.SpecialRules = *targetSubRule_;
}

awaitable<Result<constant::ConnPtr>> Rematch::DialContext(ContextPtr, MetadataPtr metadata) {
  // The marks are the real result of this dial; the returned stream ends at once.
  mark(*metadata);
  co_return NewConn(std::make_shared<nopConn>(false), *this);
}

awaitable<Result<constant::PacketConnPtr>> Rematch::ListenPacketContext(ContextPtr, MetadataPtr metadata) {
  mark(*metadata);
  co_return NewPacketConn(std::make_shared<nopPacketConn>(), Self());
}

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>(fixed("DIRECT", constant::AdapterType::Direct)); }
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(fixed("COMPATIBLE", constant::AdapterType::Compatible));
}
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o) {
  return std::make_shared<Direct>(fromBasic(o.Name, constant::AdapterType::Direct, o.Basic));
}
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o) {
  return std::make_shared<Dns>(fromBasic(o.Name, constant::AdapterType::Dns, o.Basic));
}
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o) {
  return std::make_shared<Reject>(fixed(o.Name, constant::AdapterType::Reject), false);
}
std::shared_ptr<Reject> NewReject() { return std::make_shared<Reject>(fixed("REJECT", constant::AdapterType::Reject), false); }
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(fixed("REJECT-DROP", constant::AdapterType::RejectDrop), true);
}
std::shared_ptr<Reject> NewPass() {
  auto r = std::make_shared<Reject>(fixed("PASS", constant::AdapterType::Pass), false);
  // The nil id gives separate instances the same identity, where Base would give each a random
  // one.
  r->SetId(utils::kNilUUID);
  return r;
}
std::shared_ptr<Reject> NewPassRule() {
  auto r = std::make_shared<Reject>(fixed("PASS-RULE", constant::AdapterType::PassRule), false);
  r->SetId(utils::kNilUUID);
  return r;
}

Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& o) {
  // With neither target, mark would change nothing and the outbound would have no effect.
  if (!o.TargetRematchName && !o.TargetSubRule)
    return Failf("rematch {} requires at least one of target-rematch-name or target-sub-rule", o.Name);
  BaseOption b = fixed(o.Name, constant::AdapterType::Rematch);
  // The provider name is the one basic setting copied; dial settings have no use where no socket
  // is opened.
  b.ProviderName = o.Basic.ProviderName;
  return std::make_shared<Rematch>(b, o.TargetRematchName, o.TargetSubRule);
}

}  // namespace bk::outbound
