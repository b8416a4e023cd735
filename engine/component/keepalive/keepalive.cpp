/*
 * Keeps the process-wide keep-alive settings in atomics and writes them to TCP sockets. Current
 * turns the stored values into whole seconds, and ApplyToFd sets them on a descriptor. A later
 * change of the settings does not reach sockets that were already set up.
 */
#include "engine/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace bk::component::keepalive {
namespace {

// Nanosecond counts. Each setting is loaded and stored by itself, so relaxed order is enough, but
// a reader may see one new value beside an old one.
std::atomic<std::int64_t> g_idle{0};
std::atomic<std::int64_t> g_interval{0};
std::atomic<bool> g_disable{false};

constexpr int kDefaultSeconds = 15;
constexpr int kDefaultCount = 9;

// Rounds up so that a short positive time does not become 0: 1 ns gives 1 and 1.5 s gives 2. Zero
// or less gives 15, and the cap keeps the cast within int.
int ToSeconds(Duration d) {
  if (d.count() <= 0) return kDefaultSeconds;
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  if (s > 0x7fffffff) s = 0x7fffffff;
  return static_cast<int>(s);
}

Status SetOpt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
    return Fail(Error::Format("setsockopt: {}", std::strerror(errno)));
  }
  return Ok();
}

}  // namespace

void SetKeepAliveIdle(Duration d) { g_idle.store(d.count(), std::memory_order_relaxed); }
void SetKeepAliveInterval(Duration d) { g_interval.store(d.count(), std::memory_order_relaxed); }
void SetDisableKeepAlive(bool off) { g_disable.store(off, std::memory_order_relaxed); }
Duration KeepAliveIdle() { return Duration(g_idle.load(std::memory_order_relaxed)); }
Duration KeepAliveInterval() { return Duration(g_interval.load(std::memory_order_relaxed)); }
bool DisableKeepAlive() { return g_disable.load(std::memory_order_relaxed); }

Applied Current() {
  if (DisableKeepAlive()) return {};
  return Applied{true, ToSeconds(KeepAliveIdle()), ToSeconds(KeepAliveInterval()), kDefaultCount};
}

Status ApplyToFd(int fd) {
  auto a = Current();
  // Switches keep-alive off explicitly, whatever state the socket was in.
  if (!a.enabled) return SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
  BK_CHECK(SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
  BK_CHECK(SetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, a.idle_s));
  BK_CHECK(SetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, a.interval_s));
  return SetOpt(fd, IPPROTO_TCP, TCP_KEEPCNT, a.count);
}

Status TcpKeepAlive(net::Conn& c) {
  int fd = c.NativeHandle();
  if (fd < 0) return Ok();
  return ApplyToFd(fd);
}

}  // namespace bk::component::keepalive
