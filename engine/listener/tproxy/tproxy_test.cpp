/*
 * Runs the transparent listeners over real loopback sockets and the ancillary-data parsers over
 * hand-built control messages. A recording tunnel takes the dispatcher's place: handler calls
 * append to it under a mutex, and the test thread waits on its condition variable before it looks
 * at the recorded items. The socket tests skip themselves unless run as root. They finish by
 * closing their sockets and waiting until the background loops have let go of the tunnel.
 */
#include "engine/listener/tproxy/tproxy.h"

#include "engine/common/async/runtime.h"
#include "engine/component/nat/table.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace bk::listener::tproxy {
namespace {

namespace asio = boost::asio;

// Records what it is handed; datagrams are kept for the test to answer.
class RecordingTunnel final : public constant::Tunnel {
 public:
  // Metadata and connection are pushed under one lock, so the same index in tcp_ and conns_
  // belongs to the same call; udp_ and packets_ pair up likewise.
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    std::lock_guard lk(mu_);
    tcp_.push_back(m);
    conns_.push_back(std::move(conn));
    cv_.notify_all();
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    std::lock_guard lk(mu_);
    udp_.push_back(m);
    packets_.push_back(std::move(packet));
    cv_.notify_all();
  }
  constant::NatTablePtr NatTable() const override { return nat_; }

  // The arguments are totals since the tunnel was made, not increments: Wait(0, 2) returns at once
  // if two datagrams are already recorded. The predicate is checked under the lock before
  // sleeping, so an earlier notification is not lost. False means five seconds passed.
  bool Wait(std::size_t tcp, std::size_t udp) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return tcp_.size() >= tcp && udp_.size() >= udp; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<constant::MetadataPtr> tcp_, udp_;
  std::vector<net::ConnPtr> conns_;
  std::vector<constant::UDPPacketPtr> packets_;
  // A real table, since WriteBack looks up the client's entry here and the test counts the
  // per-flow sockets kept under it.
  std::shared_ptr<nat::Table> nat_ = nat::New();
};

// Background loops hold the tunnel; once they have all ended after a
// close, only the test's own reference is left.
void WaitLoopsEnded(const std::shared_ptr<RecordingTunnel>& t) {
  // Up to 500 polls of 2 ms give the loops at least a second to finish.
  for (int i = 0; i < 500 && t.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(t.use_count(), 1);
}

// Blocks the calling thread on the future, so call it from the test thread; on a runtime thread it
// could wait for work that only that thread can run. An exception in the coroutine is rethrown by
// get().
template <class T>
T Await(net::awaitable<T> a) {
  return asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(a), asio::use_future).get();
}

int UdpSocket(const char* ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // Bounds recvfrom to five seconds, so a reply that never comes fails the test instead of hanging
  // it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// CMSG_SPACE counts the padding after the data and CMSG_LEN does not. The buffer has the padded
// size, so a second message can be appended and its header is still aligned. With a 16-byte header
// and 8-byte alignment, one TOS byte gives cmsg_len 17 in a 24-byte buffer.
std::vector<std::byte> Cmsg(int level, int type, const void* data, std::size_t len) {
  std::vector<std::byte> out(CMSG_SPACE(len));
  auto* c = reinterpret_cast<cmsghdr*>(out.data());
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(len);
  std::memcpy(CMSG_DATA(c), data, len);
  return out;
}

TEST(TProxyAncillary, OriginalDestinationAndDSCP) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(443);
  ::inet_pton(AF_INET, "198.18.0.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(53);
  v6.sin6_scope_id = 3;
  ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  // DSCP is the upper six bits of the TOS byte: 0xb8 is 184, and 184 >> 2 is 46, the value
  // expected below.
  std::uint8_t tos = 0xb8;

  // The TOS message first, then the destination: the destination is still
  // found, and DSCP is read from the first message only.
  auto oob = Cmsg(SOL_IP, IP_TOS, &tos, 1);
  auto dst = Cmsg(SOL_IP, 20, &v4, sizeof(v4));
  oob.insert(oob.end(), dst.begin(), dst.end());
  auto d = GetOrigDst(oob);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->String(), "198.18.0.7:443");
  EXPECT_EQ(GetDSCP(oob), 46);
  // The first message here is the destination, not a TOS one, so the result falls back to 0.
  EXPECT_EQ(GetDSCP(dst), 0);

  auto six = Cmsg(SOL_IPV6, 74, &v6, sizeof(v6));
  auto d6 = GetOrigDst(six);
  ASSERT_TRUE(d6);
  EXPECT_EQ(d6->String(), "[2001:db8::1]:53");  // the zone is dropped

  EXPECT_FALSE(GetOrigDst({}));
  // Four bytes of a sockaddr_in hold only the family and the port.
  EXPECT_FALSE(GetOrigDst(Cmsg(SOL_IP, 20, &v4, 4)));  // too short for an address
  EXPECT_FALSE(GetOrigDst(Cmsg(SOL_IP, IP_TOS, &tos, 1)));
}

TEST(TProxyListener, ListenErrors) {
  // An address needs a numeric port and an IP literal: the three cases lack a port, have a
  // non-numeric one, and use a host name.
  EXPECT_FALSE(ListenTransparent("127.0.0.1", false));
  EXPECT_FALSE(ListenTransparent("127.0.0.1:x", true));
  EXPECT_FALSE(ListenTransparent("name.example:1", true));
}

// Without TPROXY rules a datagram sent straight to the listener carries the
// listener's own address as destination, which exercises the whole read
// path; replies then leave through a per-flow socket bound to a local
// address that is not the listener's.
TEST(TProxyListener, DatagramsAndPerFlowReplies) {
  if (::geteuid() != 0) GTEST_SKIP() << "transparent sockets need CAP_NET_ADMIN";
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto l = Await(NewUDP("127.0.0.1:0", tunnel));
  ASSERT_TRUE(l) << l.error().Message();
  // Port 0 was requested, so the port the kernel chose has to be read back from the socket.
  const auto lport = (*l)->Socket()->LocalAddr()->AddrPort()->Port();

  int client = UdpSocket("127.0.0.1", 0);
  int tos = 0xb8;
  // Marks the client's datagrams so that the listener receives a TOS message with them; the
  // metadata must then show DSCP 46.
  ASSERT_EQ(::setsockopt(client, SOL_IP, IP_TOS, &tos, sizeof(tos)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(lport);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::sendto(client, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
  ASSERT_TRUE(tunnel->Wait(0, 1));
  auto m = tunnel->udp_[0];
  EXPECT_EQ(m->DstIP.String(), "127.0.0.1");
  EXPECT_EQ(m->DstPort, lport);
  EXPECT_EQ(m->DSCP, 46);
  EXPECT_EQ(m->Type, constant::Type::TPROXY);
  EXPECT_EQ(m->InName, "DEFAULT-TPROXY");
  EXPECT_EQ(m->SrcPort, PortOf(client));
  auto packet = tunnel->packets_[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->Data().data()), packet->Data().size()), "ping");

  // No NAT entry for the client yet.
  const auto source = net::MakeUdpAddr(*net::AddrPort::Parse("127.0.0.2:5353"));
  auto none = Await(packet->WriteBack(std::as_bytes(std::span("a", 1)), source));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "cond is nil, nat entry not exist");
  auto not_udp = Await(packet->WriteBack(std::as_bytes(std::span("a", 1)), net::MakeTcpAddr(*source->AddrPort())));
  EXPECT_FALSE(not_udp);

  const auto key = packet->LocalAddr()->String();
  // The replies need the entry to exist but not a sender, so an empty one will do.
  // RangeForLocalConn below uses the same key.
  tunnel->nat_->GetOrCreate(key, [] { return constant::PacketSenderPtr(); });
  // Two replies of a new flow at once: one socket, both delivered.
  auto ex = async::Runtime::Default().NextExecutor();
  // Both replies are started before either future is waited on, so they can race to create the
  // flow's socket. The payloads are string literals, so the spans stay valid for as long as the
  // coroutines run.
  auto r1 = asio::co_spawn(ex, packet->WriteBack(std::as_bytes(std::span("one", 3)), source), asio::use_future);
  auto r2 = asio::co_spawn(async::Runtime::Default().NextExecutor(),
                           packet->WriteBack(std::as_bytes(std::span("two", 3)), source), asio::use_future);
  ASSERT_TRUE(r1.get());
  ASSERT_TRUE(r2.get());
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    char buf[16];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    auto n = ::recvfrom(client, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, static_cast<std::size_t>(n));
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    // The client must see the source that was passed to WriteBack, not the listener's address.
    EXPECT_EQ(std::string(ip), "127.0.0.2");
    EXPECT_EQ(ntohs(from.sin_port), 5353);
  }
  // The two replies may arrive in either order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  int sockets = 0;
  net::PacketConnPtr flow;
  // Returning true continues the walk, so a second socket for the flow would be counted. The copy
  // in flow lets the test close the socket later.
  tunnel->nat_->RangeForLocalConn(key, [&](const std::string& k, const net::PacketConnPtr& c) {
    EXPECT_EQ(k, "127.0.0.2:5353");
    flow = c;
    ++sockets;
    return true;
  });
  EXPECT_EQ(sockets, 1);

  // The client's next datagram to 127.0.0.2:5353 lands on the per-flow
  // socket, whose reader hands it on like the listener does.
  sockaddr_in flow_to{};
  flow_to.sin_family = AF_INET;
  flow_to.sin_port = htons(5353);
  ::inet_pton(AF_INET, "127.0.0.2", &flow_to.sin_addr);
  // Sent from the same client socket on purpose: the per-flow socket is connected to that address
  // and port, and a connected UDP socket receives only from its peer.
  ASSERT_EQ(::sendto(client, "again", 5, 0, reinterpret_cast<sockaddr*>(&flow_to), sizeof(flow_to)), 5);
  ASSERT_TRUE(tunnel->Wait(0, 2));
  EXPECT_EQ(tunnel->udp_[1]->DstIP.String(), "127.0.0.2");
  EXPECT_EQ(tunnel->udp_[1]->DstPort, 5353);

  // The per-flow socket has its own reader and is closed separately from the listener. The
  // recorded packets and the local copy are released too, before the tunnel's reference count is
  // checked.
  for (auto& p : tunnel->packets_) p->Drop();
  if (flow) (void)flow->Close();
  ::close(client);
  (void)(*l)->Close();
  tunnel->packets_.clear();
  packet.reset();
  WaitLoopsEnded(tunnel);
}

TEST(TProxyListener, StreamRecordsLocalAddressAsDestination) {
  if (::geteuid() != 0) GTEST_SKIP() << "transparent sockets need CAP_NET_ADMIN";
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto l = Await(New("127.0.0.1:0", tunnel));
  ASSERT_TRUE(l) << l.error().Message();
  auto addr = *(*l)->Socket()->Addr()->AddrPort();
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(addr.Port());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_TRUE(tunnel->Wait(1, 0));
  auto m = tunnel->tcp_[0];
  // A direct connection has the listener's own address as its local address, so DstPort and InPort
  // are the same number here.
  EXPECT_EQ(m->DstPort, addr.Port());
  EXPECT_EQ(m->Type, constant::Type::TPROXY);
  EXPECT_EQ(m->InPort, addr.Port());
  EXPECT_EQ(m->InName, "DEFAULT-TPROXY");
  ::close(c);
  for (auto& k : tunnel->conns_) (void)k->Close();
  (void)(*l)->Close();
  WaitLoopsEnded(tunnel);
}

}  // namespace
}  // namespace bk::listener::tproxy
