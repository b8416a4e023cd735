// Runs the local DNS server on 127.0.0.1:<port> in front of one UDP
// upstream, until killed. Usage: dns_local_server <port> <upstream host:port> [threads]
#include "engine/dns/plain_client.h"
#include "engine/dns/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <thread>

// Exits with 2 for missing arguments, 1 when the server cannot start, and 0 after SIGINT or
// SIGTERM.
int main(int argc, char** argv) {
  using namespace bk;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <upstream host:port> [threads]\n", argv[0]);
    return 2;
  }
  int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  // The argument is a concurrency hint; the threads themselves are started below.
  boost::asio::io_context io(threads);
  auto client = std::make_shared<dns::PlainClient>(argv[2], "udp", dns::NewPlainDnsDialer());
  dns::ResolverConfig cfg;
  cfg.main = {client};
  auto resolver = dns::Resolver::New(std::move(cfg));
  auto server = std::make_shared<dns::Server>(std::make_shared<dns::Service>(dns::WithResolver(false, resolver)));
  auto st = server->Start(io.get_executor(), "127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes run() return in every thread, which lets the joins below finish.
  signals.async_wait([&](auto, int) { io.stop(); });
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread also calls run(): with 4 threads, three are started
  // here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
