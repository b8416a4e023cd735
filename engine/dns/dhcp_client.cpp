/*
 * Learns an interface's name servers by DHCP and sends DNS queries to them. A query enters
 * ExchangeContext, and resolve asks invalidate whether a new look is due; if so, one discover task
 * is started, and queries without an earlier result wait on its Discovery. The task turns the
 * found addresses into plain UDP clients, or keeps an error, and wakes the waiters. mu_ guards the
 * client's state and each Discovery has its own lock; the two are never held together.
 */
#include "engine/dns/dhcp_client.h"

#include "engine/common/clock/clock.h"
#include "engine/dns/batch_exchange.h"
#include "engine/dns/plain_client.h"
#include "engine/log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <random>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// The interface address is looked at no more than every 20 seconds; while it stays the same, a
// successful discovery is repeated after about an hour.
constexpr Duration kIfaceCheck = 20s;
constexpr Duration kRediscover = 1h;
constexpr std::size_t kMaxDhcpPacket = 576;
constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};

Result<std::array<std::uint8_t, 6>> HardwareAddr(const std::string& iface) {
  if (iface.size() >= IFNAMSIZ) return Failf("route ip+net: no such network interface");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromCode({errno, boost::system::system_category()}));
  ifreq req{};
  std::memcpy(req.ifr_name, iface.c_str(), iface.size());
  int rc = ::ioctl(fd, SIOCGIFHWADDR, &req);
  // Saved now, because close may change errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::FromCode({e, boost::system::system_category()}));
  std::array<std::uint8_t, 6> mac;
  std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, 6);
  return mac;
}

// Lays out a fixed part of 236 bytes, the cookie at 236 and the options from 240, the same offsets
// ParseOffer reads.
std::vector<std::uint8_t> BuildDiscover(std::uint32_t xid, const std::array<std::uint8_t, 6>& mac) {
  std::vector<std::uint8_t> p(236, 0);
  p[0] = 1;  // BOOTREQUEST
  p[1] = 1;  // Ethernet
  p[2] = 6;
  // Big-endian: 0x01020304 becomes the bytes 1, 2, 3, 4.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
  p[10] = 0x80;  // broadcast: we have no address to be answered on yet
  std::copy(mac.begin(), mac.end(), p.begin() + 28);
  p.insert(p.end(), std::begin(kCookie), std::end(kCookie));
  // Each option is a code, a length and that many bytes: 53 with the value 1 marks a discover, 55
  // asks for four options, 6 among them, and 255 ends the list.
  const std::uint8_t opts[] = {53, 1, 1, 55, 4, 1, 3, 15, 6, 255};
  p.insert(p.end(), std::begin(opts), std::end(opts));
  // Some servers ignore requests shorter than a minimal BOOTP packet.
  if (p.size() < 300) p.resize(300, 0);
  return p;
}

// The name servers of an OFFER for xid; nullopt when the packet does not
// count, an empty list when it counts without option 6.
std::optional<std::vector<net::IpAddr>> ParseOffer(std::span<const std::uint8_t> p, std::uint32_t xid) {
  if (p.size() < 240 || p[0] != 2) return std::nullopt;
  std::uint32_t got = std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
  // Broadcast replies meant for other hosts can arrive here too; the id tells ours apart.
  if (got != xid || !std::equal(std::begin(kCookie), std::end(kCookie), p.begin() + 236)) return std::nullopt;
  int type = 0;
  std::vector<net::IpAddr> servers;
  for (std::size_t i = 240; i < p.size();) {
    std::uint8_t code = p[i];
    if (code == 0) {
      ++i;
      continue;
    }
    // An end mark or a code without a length byte ends the options, while a length running past
    // the packet rejects it whole.
    if (code == 255 || i + 1 >= p.size()) break;
    std::size_t len = p[i + 1];
    if (i + 2 + len > p.size()) return std::nullopt;
    auto data = p.subspan(i + 2, len);
    if (code == 53 && len == 1) type = data[0];
    if (code == 6) {
      // Four bytes per server: a length of 8 gives two, and a rest shorter than four is dropped.
      for (std::size_t k = 0; k + 4 <= data.size(); k += 4) servers.push_back(net::IpAddr::FromBytes(data.subspan(k, 4)));
    }
    i += 2 + len;
  }
  if (type != 2) return std::nullopt;
  return servers;
}

Result<component::cidr::Prefix> SystemIfaceAddr(const std::string& iface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::FromCode({errno, boost::system::system_category()}));
  bool seen = false;
  std::optional<component::cidr::Prefix> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || iface != a->ifa_name) continue;
    seen = true;
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
    auto ip = net::IpAddr::V4(ntohl(sin->sin_addr.s_addr));
    // Link-local 169.254 addresses are self-assigned, not given by a server, so they are passed
    // over.
    if (ip.Bytes()[0] == 169 && ip.Bytes()[1] == 254) continue;
    out = component::cidr::Prefix{ip, __builtin_popcount(mask->sin_addr.s_addr)};
    break;
  }
  ::freeifaddrs(list);
  if (!seen) return Fail("route ip+net: no such network interface");
  if (!out) return Failf("{} has no IPv4 address", iface);
  return *out;
}

}  // namespace

// Sends one discover and reads until a matching offer arrives. Foreign packets are skipped without
// limit, so on a network with no DHCP server it is the context's end that stops the wait.
async::awaitable<Result<std::vector<net::IpAddr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string iface) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(udp::v4(), ec);
  if (!ec) sock->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) sock->set_option(asio::socket_base::broadcast(true), ec);
  // Ties the socket to the interface, so the broadcast leaves there and not by the default route.
  if (!ec && ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(),
                          static_cast<socklen_t>(iface.size())) != 0)
    ec = {errno, boost::system::system_category()};
  if (!ec) sock->bind(udp::endpoint(asio::ip::address_v4::any(), 68), ec);
  if (ec) co_return Fail(Error::Wrap("listen dhcp", Error::FromCode(ec)));
  auto mac = HardwareAddr(iface);
  if (!mac) co_return Fail(mac.error());
  std::uint32_t xid = std::random_device{}();
  auto discover = BuildDiscover(xid, *mac);

  // The context's end closes the socket, which ends the reading below.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto closeOnEnd = [sock, ended] {
    // Posted to the socket's executor, as the stop request may come from another thread. The flag
    // is set before the close, so the failing read can tell the reason.
    asio::post(sock->get_executor(), [sock, ended] {
      ended->store(true);
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  };
  std::stop_callback onStop(ctx->Done(), closeOnEnd);
  auto stopTimer = std::make_shared<asio::cancellation_signal>();
  if (auto dl = ctx->Deadline()) {
    // keep holds the signal alive for as long as the timer uses its slot.
    auto timer = [dl = *dl, closeOnEnd, keep = stopTimer]() -> async::awaitable<void> {
      if (co_await DefaultClock().SleepUntil(dl)) closeOnEnd();
    };
    asio::co_spawn(ex, std::move(timer), asio::bind_cancellation_slot(stopTimer->slot(), asio::detached));
  }
  struct Finish {
    std::shared_ptr<asio::cancellation_signal> stop;
    std::shared_ptr<udp::socket> sock;
    // Runs on every way out: cancels the deadline timer, which would otherwise sleep on, and
    // closes the socket.
    ~Finish() {
      stop->emit(asio::cancellation_type::terminal);
      boost::system::error_code ignored;
      sock->close(ignored);
    }
  } finish{stopTimer, sock};

  auto [sec, sent] = co_await sock->async_send_to(
      asio::buffer(discover), udp::endpoint(asio::ip::address_v4::broadcast(), 67), asio::as_tuple(asio::use_awaitable));
  if (sec) co_return Fail(Error::Wrap("send dhcp discover", Error::FromCode(sec)));
  std::array<std::uint8_t, kMaxDhcpPacket> buf;
  for (;;) {
    udp::endpoint from;
    auto [rec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      if (ended->load() || ctx->Err()) co_return Fail("DHCP not responding");
      co_return Fail("DNS option not found");
    }
    auto servers = ParseOffer(std::span<const std::uint8_t>(buf.data(), n), xid);
    if (!servers) continue;
    if (servers->empty()) co_return Fail("DNS option not found");
    co_return std::move(*servers);
  }
}

DhcpSeams DefaultDhcpSeams() {
  DhcpSeams s;
  s.IfaceAddr = SystemIfaceAddr;
  s.Discover = [](ContextPtr ctx, std::string iface) { return ResolveDNSFromDHCP(std::move(ctx), std::move(iface)); };
  s.Dialer = [](const std::string&) { return NewPlainDnsDialer(); };
  return s;
}

DhcpClient::DhcpClient(std::string iface, DhcpSeams seams) : iface_(std::move(iface)), seams_(std::move(seams)) {}

// Empty until a discovery has succeeded, and again after one fails.
std::string DhcpClient::Address() const {
  std::lock_guard lock(mu_);
  std::string out;
  if (!clients_) return out;
  for (const auto& c : *clients_) {
    if (!out.empty()) out += ",";
    out += c->Address();
  }
  return out;
}

int DhcpClient::Discoveries() const {
  std::lock_guard lock(mu_);
  return discoveries_;
}

void DhcpClient::ResetConnection() {
  std::vector<DnsClientPtr> cs;
  {
    // The list is copied so that no client is reset with mu_ held.
    std::lock_guard lock(mu_);
    if (clients_) cs = *clients_;
  }
  for (auto& c : cs) c->ResetConnection();
}

// Tells whether a discovery must start now. The caller holds mu_ and sets done_ before letting go
// of it.
Result<bool> DhcpClient::invalidate() {
  auto now = DefaultClock().Now();
  if (now < iface_invalidate_) return false;
  // Set before the lookup, so a failing one is not repeated for 20 seconds either.
  iface_invalidate_ = now + kIfaceCheck;
  BK_TRY(auto addr, seams_.IfaceAddr(iface_));
  bool changed = !iface_addr_ || iface_addr_->addr != addr.addr || iface_addr_->bits != addr.bits;
  if (!(now < dns_invalidate_) || changed) {
    dns_invalidate_ = now + kRediscover;
    iface_addr_ = addr;
    return done_ == nullptr;
  }
  return false;
}

async::awaitable<void> DhcpClient::discover(std::shared_ptr<Discovery> d) {
  auto self = shared_from_this();
  // Has its own time limit and no tie to the query that started it, so cancelling that query does
  // not fail the others waiting.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seams_.DiscoveryLimit);
  auto r = co_await seams_.Discover(ctx, iface_);
  cancel();
  std::optional<std::vector<DnsClientPtr>> clients;
  if (r) {
    clients.emplace();
    for (const auto& ip : *r) {
      auto addr = net::JoinHostPort(ip.Unmap().String(), "53");
      clients->push_back(std::make_shared<PlainClient>(addr, "udp", seams_.Dialer(iface_)));
    }
  } else {
    log::Warnln("[DNS] dhcp://{} discovery failed: {}", iface_, r.error().Message());
  }
  {
    std::lock_guard lock(mu_);
    // The result is stored before the waiters are woken, as they read it as soon as they run.
    done_ = nullptr;
    clients_ = std::move(clients);
    if (r) {
      err_.reset();
      backoff_ = Duration(0);
    } else {
      // The wait runs 20, 40, 80 seconds and so on, from 2560 straight to the cap of 3600; a
      // success sets it back to zero.
      err_ = r.error();
      // Retried at a later interface check, waiting longer each time.
      backoff_ = backoff_ == Duration(0) ? kIfaceCheck : std::min<Duration>(backoff_ * 2, kRediscover);
      dns_invalidate_ = DefaultClock().Now() + backoff_;
    }
  }
  std::list<std::shared_ptr<Signal>> waiters;
  {
    // finished and the list change under one lock, so a query is either in the list to be woken or
    // sees finished and does not wait.
    std::lock_guard lock(d->mu);
    d->finished = true;
    waiters.swap(d->waiters);
  }
  for (auto& w : waiters) w->close();
}

async::awaitable<Result<std::vector<DnsClientPtr>>> DhcpClient::resolve(ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Discovery> start;
  {
    std::lock_guard lock(mu_);
    auto due = invalidate();
    if (!due) {
      err_ = due.error();
    } else if (*due) {
      // Set under the lock that covered the check, so queries arriving together share one
      // discovery.
      start = done_ = std::make_shared<Discovery>();
      ++discoveries_;
    }
  }
  // Started outside the lock: the task may run inline up to its first wait.
  if (start) asio::co_spawn(ex, discover(std::move(start)), asio::detached);
  for (;;) {
    std::shared_ptr<Discovery> d;
    {
      std::lock_guard lock(mu_);
      // A kept error or client list answers at once, even while a newer discovery runs; only
      // queries before the first result go on to wait.
      if (err_) co_return Fail(*err_);
      if (clients_) co_return *clients_;
      d = done_;
    }
    if (!d) co_return Fail("DHCP not responding");
    auto sig = std::make_shared<Signal>(ex, 1);
    {
      std::lock_guard lock(d->mu);
      if (!d->finished) d->waiters.push_back(sig);
      else sig->close();
    }
    // A stop request, the deadline and the end of the discovery all wake the query by closing the
    // same signal.
    std::stop_callback onStop(ctx->Done(), [sig] { sig->close(); });
    auto stopTimer = std::make_shared<asio::cancellation_signal>();
    if (auto dl = ctx->Deadline()) {
      auto timer = [dl = *dl, sig, keep = stopTimer]() -> async::awaitable<void> {
        if (co_await DefaultClock().SleepUntil(dl)) sig->close();
      };
      asio::co_spawn(ex, std::move(timer), asio::bind_cancellation_slot(stopTimer->slot(), asio::detached));
    }
    // The outcome is ignored: a close carries no value, and the state is read again at the top of
    // the loop.
    co_await sig->async_receive(asio::as_tuple(asio::use_awaitable));
    stopTimer->emit(asio::cancellation_type::terminal);
    {
      std::lock_guard lock(d->mu);
      d->waiters.remove(sig);
    }
    if (auto err = ctx->Err()) co_return Fail(*err);
  }
}

async::awaitable<Result<Message>> DhcpClient::ExchangeContext(ContextPtr ctx, const Message& query) {
  // Keeps the client alive across the waits, which needs it to be owned by a shared_ptr.
  auto self = shared_from_this();
  auto clients = co_await resolve(ctx);
  if (!clients) co_return Fail(clients.error());
  // The batch gets its own copy of the list, so a discovery may replace clients_ meanwhile.
  auto r = co_await BatchExchange(ctx, std::move(*clients), query);
  if (!r) co_return Fail(r.error());
  co_return std::move(r->msg);
}

}  // namespace bk::dns
