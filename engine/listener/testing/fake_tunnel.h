// A dispatcher for listener tests: records what it is handed and relays
// streams and datagrams straight to the destination on loopback.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/constant/tunnel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace bk::listener::testing {

using net::awaitable;

// Each handler stores the metadata under the mutex, wakes waiting tests, and spawns a coroutine
// that does the network work, so the listener's call returns at once. Tests wait with WaitTcp() or
// WaitUdp() and then read the recorded metadata.
class FakeTunnel final : public constant::Tunnel, public std::enable_shared_from_this<FakeTunnel> {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      // Stored as a copy of the pointer, since m itself is moved into the coroutine below.
      tcp_.push_back(m);
    }
    cv_.notify_all();
    async::Spawn(async::Runtime::Default().NextExecutor(), Relay(std::move(conn), std::move(m)));
  }

  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      udp_.push_back(m);
    }
    cv_.notify_all();
    async::Spawn(async::Runtime::Default().NextExecutor(), Echo(std::move(packet), std::move(m)));
  }

  constant::NatTablePtr NatTable() const override { return nullptr; }

  // Returns a copy, so a test can look through it while further connections are being recorded.
  std::vector<constant::MetadataPtr> Tcp() {
    std::lock_guard lk(mu_);
    return tcp_;
  }
  std::vector<constant::MetadataPtr> Udp() {
    std::lock_guard lk(mu_);
    return udp_;
  }
  // Waits (bounded) until n streams were handed over.
  bool WaitTcp(std::size_t n) {
    std::unique_lock lk(mu_);
    // n counts all streams since construction, not new ones. The result is false if five seconds
    // pass first.
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return tcp_.size() >= n; });
  }
  bool WaitUdp(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return udp_.size() >= n; });
  }

 private:
  // The name localhost is mapped by hand because nothing is resolved here. Another name without an
  // IP keeps its unset address, which the callers put through their loopback check.
  static net::AddrPort Destination(const constant::Metadata& m) {
    auto ip = m.DstIP;
    if (!ip.IsValid() && m.Host == "localhost") ip = net::IpAddr::V4(127, 0, 0, 1);
    return net::AddrPort(ip, m.DstPort);
  }

  static awaitable<void> Relay(net::ConnPtr conn, constant::MetadataPtr m) {
    auto to = Destination(*m);
    // Only loopback destinations are ever dialled from tests.
    if (!to.Addr().IsLoopback()) {
      (void)conn->Close();
      co_return;
    }
    auto up = co_await net::DialTcp(to);
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    co_await net::Relay(std::move(conn), *up);
  }

  // Sends the datagram to its destination and writes one answer back.
  static awaitable<void> Echo(constant::UDPPacketPtr packet, constant::MetadataPtr m) {
    auto to = Destination(*m);
    if (!to.Addr().IsLoopback()) {
      packet->Drop();
      co_return;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // A fresh socket per datagram, so the answer read below belongs to this packet's exchange.
    auto sock = net::packet::UdpConn::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0));
    if (!sock) co_return;
    auto data = packet->Data();
    auto dst = net::MakeUdpAddr(to);
    (void)co_await (*sock)->WriteTo(data, dst);
    // Data() is a view into the packet, so the drop has to wait until the send is over. The
    // deadline that follows keeps an unanswered datagram from holding this coroutine for more than
    // five seconds.
    packet->Drop();
    (void)(*sock)->SetReadDeadline(DefaultClock().Now() + std::chrono::seconds(5));
    // Large enough for any UDP payload, so the answer is not cut short.
    std::vector<std::byte> buf(65536);
    auto r = co_await (*sock)->ReadFrom(buf);
    // r->addr is the host that answered, which the packet names as the source when it writes back.
    if (r) (void)co_await packet->WriteBack(std::span(buf.data(), r->n), r->addr);
    (void)(*sock)->Close();
  }

  // Guards both vectors; the condition variable is signalled after each addition.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<constant::MetadataPtr> tcp_;
  std::vector<constant::MetadataPtr> udp_;
};

}  // namespace bk::listener::testing
