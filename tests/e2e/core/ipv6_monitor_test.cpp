// The IPv6 route monitor in a network namespace of the test's own: adding a
// unique-local address re-creates the TUN through the hook.
#include "core/ipv6_monitor.h"
#include "core/lifecycle.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace bk::core {
namespace {

// Runs body in a child process inside a fresh network namespace; the
// child's exit status is body's result.
int inFreshNetns(int (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

int monitorRecreatesTun() {
  if (std::system("ip link set lo up && ip link add bkdummy0 type veth peer name bkdummy1 && ip link set bkdummy0 up && ip link set bkdummy1 up") != 0) {
    return 10;
  }
  if (hasGlobalIPv6()) return 11;  // only loopback and link-local so far
  std::atomic<int> recreated{0};
  std::atomic<bool> inet6{false};
  std::string prefix;
  setRunningTun(RunningTun{
      [] { return true; },
      [&] { return inet6.load(); },
      [&](const std::string& p) {
        prefix = p;
        inet6 = true;
        ++recreated;
      },
  });
  listenersRunning = true;
  if (!startIPv6Monitor()) return 12;
  // Link-local addresses come and go with the link: nothing happens.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (recreated.load() != 0) return 13;
  if (std::system("ip -6 addr add fd00:0::1/64 dev bkdummy0 nodad 2>/dev/null ||"
                  " ip -6 addr add fd00:1::1/64 dev bkdummy0 nodad") != 0) {
    return 14;
  }
  for (int i = 0; i < 50 && recreated.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (recreated.load() != 1) return 15;
  if (prefix != kDefaultTunInet6) return 16;
  // A second change finds the address already there and re-creates nothing.
  std::system("ip -6 addr add fd00:2::1/64 dev bkdummy0 nodad");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return recreated.load() == 1 ? 0 : 17;
}

TEST(IPv6Monitor, UniqueLocalAddressRecreatesTun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int rc = inFreshNetns(monitorRecreatesTun);
  if (rc == 77) GTEST_SKIP() << "network namespaces unavailable";
  EXPECT_EQ(rc, 0);
}

int disabledTunIsLeftAlone() {
  std::system("ip link add bkdummy0 type veth peer name bkdummy1 && ip link set bkdummy0 up && ip link set bkdummy1 up");
  std::atomic<int> recreated{0};
  setRunningTun(RunningTun{[] { return false; }, [] { return false; },
                           [&](const std::string&) { ++recreated; }});
  listenersRunning = true;
  if (!startIPv6Monitor()) return 12;
  std::system("ip -6 addr add fd00:3::1/64 dev bkdummy0 nodad");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ensureRunningTunInet6();
  return recreated.load() == 0 ? 0 : 20;
}

TEST(IPv6Monitor, DisabledTunIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int rc = inFreshNetns(disabledTunIsLeftAlone);
  if (rc == 77) GTEST_SKIP() << "network namespaces unavailable";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace bk::core
