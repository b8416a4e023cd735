/*
 * Wires the process together: registers the action handlers and engine hooks, dials the app named
 * by the first argument, then runs the link's read loop until it ends. Registration comes before
 * dialing, so the first action read finds everything in place. The exit code is 1 for a missing
 * argument, 2 for a failed dial and 0 once the link has ended.
 */
#include "core/config_actions.h"
#include "core/delay.h"
#include "core/dialer_actions.h"
#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/link.h"
#include "core/provider_actions.h"
#include "core/proxies_actions.h"
#include "engine/adapter/outbound/singmux/singmux.h"
#include "engine/adapter/outboundgroup/builders.h"
#include "engine/adapter/parser.h"
#include "engine/adapter/provider/healthcheck/healthcheck.h"
#include "engine/common/async/runtime.h"
#include "engine/component/resource/http_fetch.h"
#include "engine/dns/builtin_system.h"
#include "engine/hub/hub.h"
#include "engine/log/log.h"

#include <csignal>
#include <cstdio>
#include <future>
#include <unistd.h>

int main(int argc, char** argv) {
  using namespace bk;
  if (argc < 2) {
    std::printf("Arguments error\n");
    return 1;
  }
  // A peer that closes first must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::Init();
  core::packageStartup();
  core::installConfigHandlers();
  core::installProxiesHandlers();
  core::installDelayHandlers();
  core::installDialerHandlers();
  core::installProviderHandlers();
  adapter::RegisterProxyBuilders();
  adapter::SetMuxWrapper(&outbound::WrapMultiplexValue);
  component::resource::InstallEngineHttpFetch();
  dns::InstallBuiltinSystemResolver();
  outboundgroup::RegisterGroupBuilders();
  healthcheck::InstallHealthCheckFactory();
  hub::InstallController();

  auto& rt = async::Runtime::Default();
  auto& linkIo = rt.Next();
  auto socket = core::dialApp(linkIo, argv[1]);
  if (!socket) {
    std::fprintf(stderr, "%s\n", socket.error().Message().c_str());
    return 2;
  }
  core::Link link(std::move(*socket));
  // Set before the read loop starts, because the dispatcher answers through this pointer.
  core::setAppConn(&link);

  std::promise<void> ended;
  async::Spawn(linkIo, [&]() -> boost::asio::awaitable<void> {
    // Spawned rather than awaited, so a slow handler does not hold up the reading of the next
    // frame.
    co_await link.run([&rt](core::Action a) { async::Spawn(rt.Next(), core::handleAction(std::move(a))); });
    ended.set_value();
  });
  ended.get_future().wait();
  // The link is the process: whatever else runs ends with it.
  std::fflush(stdout);
  std::fflush(stderr);
  // Skips destructors, atexit handlers and stdio flushing, which is why both streams are flushed
  // by hand first.
  _exit(0);
}
