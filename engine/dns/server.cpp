/*
 * Turns raw DNS queries into raw answers and serves them over UDP and TCP. Both listeners pass the
 * bytes to the same answering step, which unpacks the query, runs it through the current service
 * and packs the reply, with a SERVFAIL in place of an error. The service can be swapped while the
 * sockets stay open, and a null one makes queries fail. One process-wide server is kept under a
 * mutex and is replaced when its address changes. Starting and shutting down need the server to be
 * owned by a shared_ptr, since the running loops hold a reference to it.
 */
#include "engine/dns/server.h"

#include "engine/common/net/addr.h"
#include "engine/dns/msg.h"
#include "engine/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

namespace asio = boost::asio;
using namespace dnsmsg;

// The question check comes first, so the handler chain may read question[0] freely. An OPT record
// is added only when the query had one and the answer has none; it copies the query's DNSSEC OK
// bit, and an OPT set by the handler is kept.
async::awaitable<Result<Message>> Service::ServeMsg(ContextPtr ctx, Message query) const {
  if (query.question.empty()) co_return Fail("at least one question is required");
  auto r = co_await handler_(ctx, query);
  if (!r) co_return r;
  if (const RR* qopt = query.Opt(); qopt && r->Opt() == nullptr) r->SetEdns0(kServerUdpSize, query.DnssecOk());
  co_return r;
}

namespace {

// With a parsed query the reply repeats its ID and question. Without one, only the ID can be saved
// from the first two bytes, high byte first: 0x12 0x34 gives 0x1234, which lets the client match
// the failure to its query. If packing fails the result is empty.
std::vector<std::uint8_t> ServFail(const Message* query, std::span<const std::uint8_t> raw) {
  Message m;
  if (query) {
    m = query->Reply();
  } else if (raw.size() >= 2) {
    m.header.id = static_cast<std::uint16_t>(raw[0] << 8 | raw[1]);
    m.header.response = true;
  }
  m.header.rcode = rcode::kServerFailure;
  auto w = m.Pack();
  return w ? std::move(*w) : std::vector<std::uint8_t>{};
}

}  // namespace

// The bytes behind raw must stay valid until the coroutine ends, because they are read again after
// the wait when a failure is built.
async::awaitable<std::vector<std::uint8_t>> Server::Answer(std::span<const std::uint8_t> raw, bool udp) {
  auto q = Message::Unpack(raw);
  if (!q) co_return ServFail(nullptr, raw);
  // This local reference keeps the service alive across the wait below, even if SetService
  // replaces it meanwhile.
  auto service = GetService();
  if (!service) co_return ServFail(&*q, raw);
  auto r = co_await service->ServeMsg(Context::Background(), *q);
  if (!r) co_return ServFail(&*q, raw);
  // Only UDP has a size limit set by the query; TCP answers go out whole.
  if (udp) r->Truncate(q->UdpSize());
  r->compress = true;
  auto w = r->Pack();
  if (!w) co_return ServFail(&*q, raw);
  co_return std::move(*w);
}

// Fails only when host is not an IP address. A socket that cannot be opened or bound is logged and
// reset, and the other one is still tried, so Ok does not mean that both listen; UdpPort and
// TcpPort return 0 for the one that is missing.
Status Server::Start(async::Executor ex, const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail(fmt::format("listen {}: {}", host, ec.message()));
  auto self = shared_from_this();
  udp_ = std::make_unique<asio::ip::udp::socket>(ex);
  udp_->open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  // Each step runs only while ec is clear, so the first error is the one that gets logged.
  if (!ec) udp_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) udp_->bind({ip, port}, ec);
  if (ec) {
    log::Errorln("Start DNS server(UDP) error: {}", ec.message());
    udp_.reset();
  } else {
    log::Infoln("DNS server(UDP) listening at: {}", net::AddrPort::FromEndpoint(udp_->local_endpoint()).String());
    asio::co_spawn(ex, [self]() { return self->ServeUdp(); }, asio::detached);
  }
  // TCP follows the UDP port when the port was left to the system.
  std::uint16_t tcp_port = port == 0 && udp_ ? udp_->local_endpoint().port() : port;
  tcp_ = std::make_unique<asio::ip::tcp::acceptor>(ex);
  tcp_->open(ip.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (!ec) tcp_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tcp_->bind({ip, tcp_port}, ec);
  if (!ec) tcp_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::Errorln("Start DNS server(TCP) error: {}", ec.message());
    tcp_.reset();
  } else {
    log::Infoln("DNS server(TCP) listening at: {}", net::AddrPort::FromEndpoint(tcp_->local_endpoint()).String());
    asio::co_spawn(ex, [self]() { return self->ServeTcp(); }, asio::detached);
  }
  return Ok();
}

void Server::Shutdown() {
  auto self = shared_from_this();
  auto close = [self] {
    boost::system::error_code ec;
    if (self->tcp_) self->tcp_->close(ec);
    if (self->udp_) self->udp_->close(ec);
  };
  if (tcp_) {
    // Closing runs on the sockets' executor, the one their loops use. Both sockets were made with
    // the same executor, so one dispatch closes the two. The pending receive and accept then end
    // with operation_aborted, which stops the loops; connections already accepted own their socket
    // and are not closed here.
    asio::dispatch(tcp_->get_executor(), close);
  } else if (udp_) {
    asio::dispatch(udp_->get_executor(), close);
  }
}

std::uint16_t Server::UdpPort() const { return udp_ ? udp_->local_endpoint().port() : 0; }
std::uint16_t Server::TcpPort() const { return tcp_ ? tcp_->local_endpoint().port() : 0; }

async::awaitable<void> Server::ServeUdp() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    // A new buffer for each datagram, as the task that answers it may still be reading when the
    // next one arrives. 65535 bytes hold the largest UDP payload.
    auto buf = std::make_shared<std::vector<std::uint8_t>>(65535);
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = co_await udp_->async_receive_from(asio::buffer(*buf), from,
                                                      asio::redirect_error(asio::use_awaitable, ec));
    // is_open also catches a close that happened after the receive had completed, when ec carries
    // no abort. Other errors concern a single datagram and do not end the loop.
    if (ec == asio::error::operation_aborted || !udp_->is_open()) co_return;
    if (ec) continue;
    buf->resize(n);
    // One task per query so a slow upstream does not hold up the others.
    auto one = [self, buf, from]() -> async::awaitable<void> {
      auto out = co_await self->Answer(*buf, true);
      boost::system::error_code wec;
      co_await self->udp_->async_send_to(asio::buffer(out), from, asio::redirect_error(asio::use_awaitable, wec));
    };
    // The lambda is handed over as a function object, which co_spawn keeps until the coroutine
    // ends; its captures live in that object and not in the coroutine frame.
    asio::co_spawn(ex, std::move(one), asio::detached);
  }
}

async::awaitable<void> Server::ServeTcp() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    boost::system::error_code ec;
    auto s = co_await tcp_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !tcp_->is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(ex, ServeTcpConn(std::move(s)), asio::detached);
  }
}

// Queries on one connection are answered one after the other, in the order received. A read or
// write error, including the peer closing, ends the coroutine and with it the socket.
async::awaitable<void> Server::ServeTcpConn(asio::ip::tcp::socket s) {
  auto self = shared_from_this();
  while (true) {
    boost::system::error_code ec;
    std::uint8_t len[2];
    co_await asio::async_read(s, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::vector<std::uint8_t> q(static_cast<std::size_t>(len[0] << 8 | len[1]));
    co_await asio::async_read(s, asio::buffer(q), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto out = co_await Answer(q, false);
    std::vector<std::uint8_t> framed(out.size() + 2);
    // The length goes first, high byte then low byte: an answer of 300 bytes (0x012C) is preceded
    // by 0x01 0x2C.
    framed[0] = static_cast<std::uint8_t>(out.size() >> 8);
    framed[1] = static_cast<std::uint8_t>(out.size());
    std::copy(out.begin(), out.end(), framed.begin() + 2);
    co_await asio::async_write(s, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

namespace {
// Guards both variables below, so that the address and the server it belongs to change together.
std::mutex g_mu;
std::shared_ptr<Server> g_server;
std::string g_addr;
}  // namespace

std::shared_ptr<Server> CurrentServer() {
  std::lock_guard lock(g_mu);
  return g_server;
}

void ReCreateServer(async::Executor ex, const std::string& addr, ServicePtr service) {
  std::lock_guard lock(g_mu);
  // With the same address only the service is swapped, so the sockets stay bound and no query is
  // lost to a restart.
  if (addr == g_addr && service && g_server) {
    g_server->SetService(std::move(service));
    return;
  }
  if (g_server) {
    g_server->Shutdown();
    // Others may still hold the old server through CurrentServer or a running task; without a
    // service it answers SERVFAIL and lets go of the old handler chain.
    g_server->SetService(nullptr);
    g_server.reset();
  }
  g_addr.clear();
  if (addr.empty() || !service) return;
  auto hp = net::SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: {}", hp.error().Message());
    return;
  }
  // An empty or zero port means no local server and is not logged as an error.
  if (hp->second.empty() || hp->second == "0") return;
  auto port = net::ParsePort(hp->second);
  if (!port) {
    log::Errorln("Start DNS server error: invalid port {}", hp->second);
    return;
  }
  g_addr = addr;
  g_server = std::make_shared<Server>(std::move(service));
  (void)g_server->Start(ex, hp->first.empty() ? "0.0.0.0" : hp->first, *port);
}

}  // namespace bk::dns
