/*
 * Turns kernel notices about links and routes into checks of whether a running TUN should gain an
 * IPv6 address. One detached thread reads netlink and signals at most once a second; a second one
 * waits on the single signal slot and runs the check under the setup lock. The TUN callbacks and
 * the replaceable address test are shared under g_mu and copied out before use.
 */
#include "core/ipv6_monitor.h"

#include "core/lifecycle.h"
#include "engine/common/async/runtime.h"
#include "engine/log/log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace bk::core {

namespace asio = boost::asio;

namespace {

// Guards g_check and g_tun.
std::mutex g_mu;
std::function<bool()> g_check;
RunningTun g_tun;

// The one-slot signal queue and its consumer. Never destroyed: the
// monitor's detached threads wait on it until the process ends.
struct SignalSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
};
SignalSlot& slot() {
  static SignalSlot* s = new SignalSlot();
  return *s;
}

std::once_flag g_started;
// Written only inside the call_once and read after it, which orders the accesses without a lock.
bool g_startOk = false;

bool defaultHasGlobalIPv6() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An interface may be listed without an address, so the null test must come first.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6) continue;
    const in6_addr& ip = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) continue;
    // Unique-local addresses such as fd00::1 pass all these tests and count as global.
    if (IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_MULTICAST(&ip) ||
        IN6_IS_ADDR_LINKLOCAL(&ip)) {
      continue;
    }
    found = true;
  }
  freeifaddrs(list);
  return found;
}

void consumerLoop() {
  for (;;) {
    {
      auto& s = slot();
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return s.signalled; });
      // Cleared before the check runs, so a change during the check leads to another round.
      s.signalled = false;
    }
    ensureRunningTunInet6();
  }
}

// Reads netlink notifications and signals at most once a second.
void watchLoop(int fd) {
  char buf[8192];
  // Starts 2 s in the past so that the first change is signalled at once.
  auto lastSignal = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  bool pending = false;
  for (;;) {
    int timeout = -1;
    if (pending) {
      auto due = lastSignal + std::chrono::seconds(1);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      // Waits out the rest of the second: 300 ms after a signal, poll gets 700. A negative value
      // would make poll wait without limit, hence the clamp to 0.
      timeout = std::max<int>(0, static_cast<int>(left.count()));
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout);
    if (r > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // ENOBUFS means the kernel dropped notices, so something did change and the loop goes on.
      if (n < 0 && errno != EINTR && errno != ENOBUFS) return;
      pending = true;  // any route or link change (or an overrun) asks for a re-check
    }
    if (pending && std::chrono::steady_clock::now() - lastSignal >= std::chrono::seconds(1)) {
      pending = false;
      lastSignal = std::chrono::steady_clock::now();
      signalIPv6Change();
    }
  }
}

}  // namespace

bool hasGlobalIPv6() {
  std::function<bool()> check;
  {
    std::lock_guard lk(g_mu);
    // Copied so that the check runs without the lock and may take its time.
    check = g_check;
  }
  return check ? check() : defaultHasGlobalIPv6();
}

void setHasGlobalIPv6(std::function<bool()> check) {
  std::lock_guard lk(g_mu);
  g_check = std::move(check);
}

void setRunningTun(RunningTun tun) {
  std::lock_guard lk(g_mu);
  g_tun = std::move(tun);
}

void signalIPv6Change() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  s.signalled = true;  // a second signal while one waits adds nothing
  s.cv.notify_one();
}

void ensureRunningTunInet6() {
  // The re-check runs on the monitor's own thread; it must not overlap a
  // setup, so it waits for the setup lock like any other holder.
  asio::io_context io;
  // A private io_context lets this plain thread await the setup lock; run() blocks until the
  // coroutine is done.
  async::Spawn(io, []() -> asio::awaitable<void> {
    // Held until the coroutine ends, so the TUN state cannot change by a setup between the tests
    // and the re-creation.
    auto guard = co_await setupMu().Lock();
    RunningTun tun;
    {
      std::lock_guard lk(g_mu);
      tun = g_tun;
    }
    if (!listenersRunning.load() || !tun.enabled || !tun.enabled()) co_return;
    if (tun.hasInet6 && tun.hasInet6()) co_return;
    if (!hasGlobalIPv6()) co_return;
    log::Infoln("[APP] Global IPv6 became available, recreating TUN");
    if (tun.addInet6AndRecreate) tun.addInet6AndRecreate(kDefaultTunInet6);
  }());
  io.run();
}

bool startIPv6Monitor() {
  // A failed start is not retried: later calls return the same false.
  std::call_once(g_started, [] {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_ROUTE;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      if (fd >= 0) close(fd);
      log::Warnln("[APP] IPv6 monitor start failed: {}", std::strerror(e));
      return;
    }
    g_startOk = true;
    // The descriptor now belongs to the watching thread.
    std::thread(watchLoop, fd).detach();
    std::thread(consumerLoop).detach();
  });
  return g_startOk;
}

}  // namespace bk::core
