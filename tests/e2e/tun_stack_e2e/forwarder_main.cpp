// Runs one stack on a TUN device in the current network namespace and
// forwards everything it terminates to the same ports on loopback.
// Used by the benchmark scripts.
#include "tests/e2e/tun_stack_e2e/kernel_forwarder.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  using namespace bk::tun::stack;
  std::string name = "bkts0";
  bool offload = false;
  bk::tun::stack::StackOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--tun")) name = argv[i + 1];
    if (!std::strcmp(argv[i], "--mtu")) o.mtu = static_cast<uint32_t>(std::stoul(argv[i + 1]));
    if (!std::strcmp(argv[i], "--cc")) o.congestion_controller = argv[i + 1];
    if (!std::strcmp(argv[i], "--offload")) offload = !std::strcmp(argv[i + 1], "1");
  }
  boost::asio::io_context ioc(1);
  auto dev = testing::OpenTunDevice(ioc.get_executor(), name, offload);
  if (!dev) {
    std::fprintf(stderr, "%s\n", dev.error().what());
    return 1;
  }
  testing::KernelForwarder fwd(ioc.get_executor());
  Stack stack(ioc.get_executor(), std::move(*dev), fwd, o);
  stack.Start();
  boost::asio::signal_set sigs(ioc, SIGINT, SIGTERM);
  sigs.async_wait([&](auto, int) {
    stack.Close();
    ioc.stop();
  });
  std::printf("ready\n");
  std::fflush(stdout);
  ioc.run();
  return 0;
}
