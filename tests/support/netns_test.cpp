/*
 * Checks namespaces against the real ip tool and kernel, and skips without root. The NetNamespace
 * tests cover creation, unique names and removal, also when an exception unwinds the test; the
 * last test sends TCP data over a veth pair. There one thread drives both ends, which works
 * because a socket stays in the namespace it was made in. NamespaceListed gives the outside view
 * that the removal checks rely on.
 */
#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace bk::support {
namespace {

// A macro, not a function: GTEST_SKIP returns from the function it stands in, which has to be the
// test body.
#define SKIP_UNLESS_ROOT() \
  if (!CanCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2"

bool NamespaceListed(const std::string& name) {
  auto r = RunCommand({"ip", "netns", "list"});
  if (!r) return false;
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) {
    // Compares the whole first word, so "bkt7-1" does not match a line for "bkt7-10".
    if (line.substr(0, line.find(' ')) == name) return true;
  }
  return false;
}

TEST(NetNamespace, CreateRunRemove) {
  SKIP_UNLESS_ROOT();
  // Outlives the block below, where the destructor behind ns deletes the namespace.
  std::string name;
  {
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    name = (*ns)->Name();
    EXPECT_TRUE(NamespaceListed(name));
    auto links = (*ns)->RunChecked({"ip", "-o", "link"});
    ASSERT_TRUE(links) << links.error().Message();
    EXPECT_NE(links->find("lo:"), std::string::npos);
    EXPECT_NE(links->find("UP"), std::string::npos);
    // Something left running inside does not keep the namespace alive.
    auto sleeper = (*ns)->Spawn({"sleep", "60"});
    ASSERT_TRUE(sleeper);
  }
  EXPECT_FALSE(NamespaceListed(name));
}

TEST(NetNamespace, NamesAreUnique) {
  SKIP_UNLESS_ROOT();
  auto a = NetNamespace::Create();
  auto b = NetNamespace::Create();
  ASSERT_TRUE(a && b);
  // Both are alive here and share the pid, so the counter alone tells them apart.
  EXPECT_NE((*a)->Name(), (*b)->Name());
}

TEST(NetNamespace, CleanupOnFailureInsideTheTest) {
  SKIP_UNLESS_ROOT();
  std::string name;
  // RunIn catches the exception on its own thread and rethrows it here after the join; leaving the
  // try block then destroys ns before the handler runs.
  try {
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns);
    name = (*ns)->Name();
    (void)(*ns)->RunIn([]() -> int { throw std::runtime_error("boom"); });
    FAIL() << "the exception should reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_FALSE(NamespaceListed(name));
}

// A TCP exchange across the veth pair, with a listener made in B and a
// client in A, both from this process.
TEST(NetnsPair, TrafficCrossesTheVethPair) {
  SKIP_UNLESS_ROOT();
  auto pair = NetnsPair::Create();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto& p = **pair;

  // The addresses exist only inside the namespaces.
  auto host_addrs = RunChecked({"ip", "-o", "addr"});
  ASSERT_TRUE(host_addrs);
  EXPECT_EQ(host_addrs->find(NetnsPair::kAddrA), std::string::npos);
  EXPECT_EQ(host_addrs->find(p.IfA()), std::string::npos);

  for (const bool v6 : {false, true}) {
    const int family = v6 ? AF_INET6 : AF_INET;
    const char* server_ip = v6 ? NetnsPair::kAddrB6 : NetnsPair::kAddrB;
    // The port stays 0 for bind; the listener lambda writes the kernel's choice back into ss,
    // which the client then connects to. Sharing ss needs no lock because RunIn joins its thread
    // before it returns.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, server_ip, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, server_ip, &a->sin_addr);
      len = sizeof *a;
    }
    auto listener = p.B().RunIn([&]() -> int {
      const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1) != 0) return -1;
      socklen_t l = len;
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
      return fd;
    });
    // An error here means the namespace could not be entered; a failed bind or listen comes back
    // as -1 instead.
    ASSERT_TRUE(listener);
    ASSERT_GE(*listener, 0) << "bind in B failed for " << server_ip;
    auto client = p.A().RunIn([&]() -> int {
      const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
      return fd;
    });
    ASSERT_TRUE(client);
    ASSERT_GE(*client, 0) << "connect from A failed to " << server_ip;
    // The kernel finished the handshake through the listen backlog, so connect returned before
    // this accept and one thread is enough.
    const int conn = accept(*listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(write(*client, "ping", 4), 4);
    char buf[8] = {};
    // Four bytes into a zeroed buffer of eight leave the terminator that EXPECT_STREQ needs.
    ASSERT_EQ(read(conn, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");

    // The peer's view of the client address is A's.
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &pl);
    char text[64] = {};
    if (v6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
      EXPECT_STREQ(text, NetnsPair::kAddrA6);
    } else {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
      EXPECT_STREQ(text, NetnsPair::kAddrA);
    }
    close(conn);
    close(*client);
    close(*listener);
  }

  // Programs run inside see their own side of the pair.
  auto ping = p.A().Run({"ip", "-o", "-4", "addr", "show", "dev", p.IfA()});
  ASSERT_TRUE(ping);
  EXPECT_NE(ping->output.find(std::string(NetnsPair::kAddrA) + "/24"), std::string::npos) << ping->output;
}

}  // namespace
}  // namespace bk::support
