// The UDP road: worker queues by NAT key, one sender and one reply task per
// NAT entry.
#include "engine/common/utils/map_hash.h"
#include "engine/component/nat/proxy.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/constant/packet_adapter.h"
#include "engine/log/log.h"
#include "engine/tunnel/packet_sender.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>

#include <mutex>
#include <thread>
#include <typeinfo>

namespace bk::tunnel {

using constant::MetadataPtr;
using constant::PacketAdapterPtr;

namespace {

// Packets that may wait per worker; past this try_send fails and HandleUDPPacket drops the new
// packet.
constexpr std::size_t kWorkerQueue = 64;
// How long the reply loop waits for one read before it ends the NAT entry.
constexpr auto kUdpTimeout = std::chrono::seconds(60);

using PacketChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PacketAdapterPtr)>;

awaitable<void> processUDP(PacketChannel* queue);

struct Workers {
  std::vector<std::unique_ptr<PacketChannel>> queues;
};

// Built on first use and never freed, so the processUDP loops can keep raw queue pointers; the
// unique_ptr keeps a channel in place when the vector grows. Workers are spread round-robin over
// the runtime: with 8 workers and a runtime size of 4, queues 0 and 4 share an executor.
Workers& UdpWorkers() {
  static Workers* w = [] {
    auto* ws = new Workers();
    std::size_t n = UdpWorkerCount();
    auto& rt = async::Runtime::Default();
    for (std::size_t i = 0; i < n; ++i) {
      auto ex = rt.Worker(i % rt.Size()).get_executor();
      ws->queues.push_back(std::make_unique<PacketChannel>(ex, kWorkerQueue));
      async::Spawn(ex, processUDP(ws->queues.back().get()));
    }
    return ws;
  }();
  return *w;
}

// The reply half of a NAT entry: copies packets from the remote side back to the client until a
// read or a write-back fails, then tears the entry down. The deadline is set again before each
// read, so a quiet spell ends the loop, not the entry's total age.
awaitable<void> handleUDPToLocal(constant::WriteBackProxyPtr holder, std::shared_ptr<statistic::udpTracker> pc,
                                 constant::PacketSenderPtr sender, std::string key, net::AddrPort fallback) {
  for (;;) {
    (void)pc->SetReadDeadline(DefaultClock().Now() + kUdpTimeout);
    auto r = co_await pc->WaitReadFrom();
    if (!r) break;
    net::AddrPort src;
    // The cast gives null both for a missing address and for one of another type; the branches
    // below tell them apart and use the dialed destination as the source instead.
    const auto* udp = dynamic_cast<const net::UdpAddr*>(r->addr.get());
    if (udp != nullptr) {
      src = udp->Value();
    } else if (!r->addr) {
      src = fallback;
      log::Warnln(
          "server return a nil *net.UDPAddr, force replace to ({}), this may be caused by a wrongly implemented server",
          fallback.String());
    } else {
      src = fallback;
      log::Warnln(
          "server return a [{}]({}) which isn't a *net.UDPAddr, force replace to ({}), this may be caused by a "
          "wrongly implemented server",
          boost::core::demangle(typeid(*r->addr).name()), r->addr->String(), fallback.String());
    }
    // Turns the address that was dialed back into the one the client knows, from the mapping
    // dialUDP added, so the reply appears to come from where the client sent its packet.
    net::IpAddr ip = sender->RestoreReadFrom(src.Addr().Unmap()).Unmap();
    auto w = co_await holder->WriteBack(r->data.Bytes(), net::MakeUdpAddr(net::AddrPort(ip, src.Port())));
    // Only after the write-back has finished, as it reads these bytes.
    r->data.Release();
    if (!w) break;
  }
  sender->Close();
  (void)pc->Close();
  auto nat = NatTableInstance();
  // The local connections are found through the key, so they are closed before the entry is
  // deleted.
  nat->RangeForLocalConn(key, [&key](const std::string& local, const net::PacketConnPtr& c) {
    log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", key, local);
    if (c) (void)c->Close();
    return true;
  });
  nat->Delete(key);
}

// What dialUDP hands to the sending side; the reply task it spawned shares both objects.
struct Dialed {
  std::shared_ptr<statistic::udpTracker> tracker;
  constant::WriteBackProxyPtr holder;
};

// Chooses a route for the first packet of a NAT entry, opens the outbound packet connection and
// starts the reply task. On an error no reply task exists, so dialTask does the cleanup.
awaitable<Result<Dialed>> dialUDP(PacketAdapterPtr packet, constant::PacketSenderPtr sender, std::string key) {
  // Sniffing and rule matching work on a clone, which leaves the packet's own metadata as the
  // client's view for AddMapping below.
  MetadataPtr metadata = packet->Metadata()->Clone();
  if (auto st = sender->DoSniff(metadata); !st) {
    log::Warnln("[UDP] DoSniff error: {}", st.error().Message());
    co_return Fail(st.error());
  }
  (void)preHandleMetadata(*metadata);
  auto choice = resolveMetadata(metadata);
  if (!choice) {
    log::Warnln("[UDP] Parse metadata failed: {}", choice.error().Message());
    co_return Fail(choice.error());
  }
  auto proxy = choice->proxy;
  auto rule = choice->rule;
  if (!proxy) co_return Fail("proxy not found");
  constant::ProxyPtr inner = proxy;
  // Follows nested proxies to the one that would carry the traffic, just to learn its type; the
  // dial below still goes through the outer proxy. The bound of 64 ends the walk if the chain
  // loops.
  for (int depth = 0; depth < 64; ++depth) {
    auto next = inner->Unwrap(*metadata, false);
    if (!next) break;
    inner = next;
  }
  // Reject answers the client where the packet supports it, while RejectDrop stays silent. Both
  // return an error, so the NAT entry goes away and a later packet is matched afresh.
  if (inner->Type() == constant::AdapterType::Reject) {
    if (auto* r = dynamic_cast<constant::PacketRejector*>(packet.get())) (void)co_await r->Reject();
    logMetadataProxy(*metadata, rule, *proxy);
    co_return Fail("rejected");
  }
  if (inner->Type() == constant::AdapterType::RejectDrop) {
    logMetadataProxy(*metadata, rule, *proxy);
    co_return Fail("reject dropped");
  }
  MetadataPtr dialMetadata = constant::Pure(metadata);
  // One 5-second limit is shared by the whole retry, not granted to each attempt.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  std::function<awaitable<Result<constant::PacketConnPtr>>(ContextPtr)> dial = [proxy, dialMetadata](ContextPtr c) {
    return proxy->ListenPacketContext(std::move(c), dialMetadata);
  };
  std::function<void(const Error&)> onError = [metadata, rule, proxy](const Error& e) {
    logMetadataErr(*metadata, rule, *proxy, e);
  };
  auto pc = co_await retry<constant::PacketConnPtr>(ctx, dial, onError);
  cancel();
  if (!pc) co_return Fail(pc.error());
  logMetadata(*metadata, rule, **pc);
  auto tracker = statistic::NewUDPTracker(*pc, &Manager(), metadata, rule, 0, 0, true);
  // Must come before the reply task is spawned, which needs the mapping to restore source
  // addresses.
  sender->AddMapping(packet->Metadata(), dialMetadata);
  net::AddrPort fallback(dialMetadata->DstIP.Unmap(), dialMetadata->DstPort);
  auto holder = nat::NewWriteBackProxy(packet);
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, handleUDPToLocal(holder, tracker, sender, std::move(key), fallback));
  co_return Dialed{tracker, holder};
}

// Runs apart from the worker, so a slow dial does not hold up other packets in its queue. If the
// dial fails, closing the sender and deleting the key lets the next packet with that key start
// over.
awaitable<void> dialTask(PacketAdapterPtr packet, constant::PacketSenderPtr sender, std::string key) {
  auto r = co_await dialUDP(packet, sender, key);
  if (!r) {
    sender->Close();
    NatTableInstance()->Delete(key);
    co_return;
  }
  // Gives up this task's reference now rather than holding the first packet for as long as Process
  // runs.
  packet.reset();
  co_await sender->Process(r->tracker, r->holder);
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; the minimum of 4 covers that too,
// and keeps the modulo in HandleUDPPacket off zero.
std::size_t UdpWorkerCount() {
  std::size_t n = std::thread::hardware_concurrency();
  return std::max<std::size_t>(4, n);
}

bool shouldRejectIPv6UDP(const constant::Metadata& m) {
  if (!IPv6Disabled() || m.Type != constant::Type::TUN || !m.DstIP.IsValid()) return false;
  const auto& ip = m.DstIP;
  if (!ip.Is6() || ip.Is4In6()) return false;
  bool global = !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
  return global && !ip.IsPrivate();
}

awaitable<void> handleUDPConn(PacketAdapterPtr packet) {
  auto m = packet->Metadata();
  if (!StatusAllows(*m)) {
    packet->Drop();
    co_return;
  }
  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: {}", m->MarshalJSON());
    packet->Drop();
    co_return;
  }
  fixMetadata(*m);
  {
    // A trial run on a copy: a packet that cannot be prepared is dropped before it creates a NAT
    // entry. dialUDP repeats the step on its own clone and keeps the result.
    auto copy = m->Clone();
    if (auto st = preHandleMetadata(*copy); !st) {
      log::Debugln("[Metadata PreHandle] error: {}", st.error().Message());
      packet->Drop();
      co_return;
    }
  }
  if (shouldRejectIPv6UDP(*m)) {
    log::Debugln("[UDP] reject IPv6 packet to {} while IPv6 is disabled", m->DstIP.String());
    if (auto* r = dynamic_cast<constant::PacketRejector*>(packet.get())) (void)co_await r->Reject();
    packet->Drop();
    co_return;
  }
  const std::string key = packet->Key();
  auto ex = co_await boost::asio::this_coro::executor;
  // The factory builds the sender for a new key, wrapped by the sniffer when sniffing is on. Only
  // the caller that created the entry spawns the dial, so later packets with the key just go to
  // the existing sender.
  auto [sender, existed] = NatTableInstance()->GetOrCreate(key, [&]() -> constant::PacketSenderPtr {
    constant::PacketSenderPtr s = newPacketSender(ex);
    if (IsSniffing()) {
      if (auto d = CurrentSniffer(); d && d->Enable()) s = d->UDPSniff(packet, s);
    }
    return s;
  });
  if (!existed) async::Spawn(ex, dialTask(packet, sender, key));
  sender->Send(packet);
}

namespace {
// Awaits one packet fully before taking the next, so packets in a queue are handled in order. An
// error from the channel, such as its closing, ends the worker.
awaitable<void> processUDP(PacketChannel* queue) {
  for (;;) {
    auto [ec, packet] = co_await queue->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    co_await handleUDPConn(std::move(packet));
  }
}
}  // namespace

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata) {
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  auto& w = UdpWorkers();
  // Equal keys hash to the same queue, which keeps the packets of one NAT entry on one worker and
  // in order. A full queue costs the packet instead of blocking the caller.
  auto& q = *w.queues[utils::MapHash(adapter->Key()) % w.queues.size()];
  if (!q.try_send(boost::system::error_code{}, adapter)) adapter->Drop();
}

}  // namespace bk::tunnel
