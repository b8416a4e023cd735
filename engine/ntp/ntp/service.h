// The time-sync service: measures the clock offset at start and every
// interval, stores it for ntp::Now, and optionally sets the system clock.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/ntp/ntp/sntp.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bk::ntp {

// One exchange with the server (host, port) within the timeout.
using ExchangeFunc = std::function<boost::asio::awaitable<Result<Reply>>(std::string host, std::uint16_t port,
                                                                         std::chrono::nanoseconds timeout)>;
// Finds the outbound named by dialer-proxy and exchanges through it; the
// engine installs it. Without one, a service with a dialer-proxy fails
// each exchange with "proxyName[<name>] not found".
using ProxyExchangeFactory = std::function<ExchangeFunc(const std::string& proxy_name)>;
void SetProxyExchangeFactory(ProxyExchangeFactory f);

struct ServiceTuning {
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  ExchangeFunc exchange;  // empty: plain UDP from this host
};
// For tests: a shorter socket deadline or another transport.
void SetServiceTuning(ServiceTuning t);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::string host, std::uint16_t port, std::chrono::minutes interval, ExchangeFunc exchange,
          std::chrono::nanoseconds timeout, bool sync_system_time);

  void Start(boost::asio::any_io_executor ex);
  void Stop();

  // One update: up to three exchanges; stores the offset.
  boost::asio::awaitable<Status> Update();
  bool SyncSystemTime() const { return sync_system_time_; }

 private:
  boost::asio::awaitable<void> Loop();

  struct State;
  std::string host_;
  std::uint16_t port_;
  std::chrono::minutes interval_;
  ExchangeFunc exchange_;
  std::chrono::nanoseconds timeout_;
  bool sync_system_time_;
  std::shared_ptr<State> state_;
};

// Stops the current service (when one was ever made) and, for a non-empty
// "host:port" and an interval above 0, starts a new one.
void ReCreateNTPService(const std::string& server, std::int64_t interval_minutes, const std::string& dialer_proxy,
                        bool write_to_system);

// "host:port", with the host in brackets when it holds a colon.
std::string ServerAddress(const std::string& server, std::int64_t port);

}  // namespace bk::ntp
