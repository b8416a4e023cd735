// The DNS service (handler chain plus EDNS answer rules) and the local UDP
// and TCP DNS servers that answer through it.
#pragma once

#include "engine/dns/handler.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <mutex>

namespace bk::dns {

class Service {
 public:
  explicit Service(Handler handler) : handler_(std::move(handler)) {}
  async::awaitable<Result<Message>> ServeMsg(ContextPtr ctx, Message query) const;

 private:
  Handler handler_;
};
using ServicePtr = std::shared_ptr<const Service>;

// Advertised payload size of answers that gain an OPT record here.
inline constexpr std::uint16_t kServerUdpSize = 1232;

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServicePtr service) : service_(std::move(service)) {}
  void SetService(ServicePtr s) { std::atomic_store(&service_, std::move(s)); }
  ServicePtr GetService() const { return std::atomic_load(&service_); }

  // Answers one query the way the protocol servers do: UDP answers are cut
  // to the query's payload size (512 without EDNS); failures become SERVFAIL.
  async::awaitable<std::vector<std::uint8_t>> Answer(std::span<const std::uint8_t> query, bool udp);

  Status Start(async::Executor ex, const std::string& host, std::uint16_t port);
  void Shutdown();
  std::uint16_t UdpPort() const;
  std::uint16_t TcpPort() const;

 private:
  async::awaitable<void> ServeUdp();
  async::awaitable<void> ServeTcp();
  async::awaitable<void> ServeTcpConn(boost::asio::ip::tcp::socket s);

  ServicePtr service_;
  std::unique_ptr<boost::asio::ip::udp::socket> udp_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> tcp_;
};

// Opens, keeps or closes the process-wide local server for addr ("host:port").
void ReCreateServer(async::Executor ex, const std::string& addr, ServicePtr service);
std::shared_ptr<Server> CurrentServer();

}  // namespace bk::dns
