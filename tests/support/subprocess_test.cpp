/*
 * Exercises the process, free port and temporary directory helpers against the real system, using
 * small shell commands, loopback sockets and files on disk. The process tests cover captured
 * output, literal arguments, escalation from SIGTERM to SIGKILL, and timeouts.
 */
#include "tests/support/free_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace bk::support {
namespace {

TEST(Subprocess, CapturesInterleavedOutputAndStatus) {
  // Both streams share one pipe, so the text arrives in the order the shell wrote it.
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; echo out2; exit 3"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->output, "out\nerr\nout2\n");

  auto missing = RunCommand({"bk-no-such-program"});
  EXPECT_FALSE(missing);

  auto checked = RunChecked({"sh", "-c", "echo broken; exit 1"});
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().Message().find("broken"), std::string::npos);
}

TEST(Subprocess, ArgumentsAreNotShellWords) {
  // printf reuses its format for each argument, so the three bars show that exactly three
  // arguments arrived, unsplit and unexpanded.
  auto r = RunCommand({"printf", "%s|", "a b", "$(touch /nonexistent)", "'q'"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "a b|$(touch /nonexistent)|'q'|");
}

TEST(Subprocess, StopEscalatesToKillForAProgramIgnoringTerm) {
  auto p = Subprocess::Start({"sh", "-c", "trap '' TERM; echo armed; while :; do sleep 1; done"});
  ASSERT_TRUE(p);
  // The trap is set before the echo, so seeing "armed" guarantees that SIGTERM is already ignored
  // when Stop sends it.
  ASSERT_TRUE((*p)->WaitForOutput("armed", Millis(5000))) << (*p)->Output();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ((*p)->Stop(Millis(50)), 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Signal 0 delivers nothing and only checks that the pid exists; an unreaped zombie would still
  // be found.
  EXPECT_EQ(kill((*p)->Pid(), 0), -1);  // reaped

  auto q = Subprocess::Start({"sleep", "60"});
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->Stop(), 128 + SIGTERM);
}

TEST(Subprocess, TimeoutIsReported) {
  auto r = RunCommand({"sh", "-c", "echo begun; exec sleep 60"}, Millis(100));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->output, "begun\n");
}

TEST(FreePort, IsBindable) {
  for (PortKind kind : {PortKind::kTcp, PortKind::kUdp, PortKind::kBoth}) {
    auto port = FreePort(kind);
    ASSERT_TRUE(port) << port.error().Message();
    EXPECT_GT(*port, 0);
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      // Binds only the socket types the kind promises; kBoth has to accept TCP and UDP on the same
      // number.
      if ((kind == PortKind::kTcp && type == SOCK_DGRAM) || (kind == PortKind::kUdp && type == SOCK_STREAM)) continue;
      const int fd = socket(AF_INET, type, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(*port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << *port;
      close(fd);
    }
  }
  auto v6 = FreePort(PortKind::kTcp, "::1");
  if (v6) {
    EXPECT_GT(*v6, 0);  // hosts without IPv6 loopback fail here
  }
  // A host name is refused where a numeric address such as "::1" is expected.
  EXPECT_FALSE(FreePort(PortKind::kTcp, "localhost"));
}

TEST(TempDir, WritesAndRemoves) {
  std::string where;
  {
    // The inner scope destroys the directory object before the final check that its path is gone.
    auto d = TempDir::Create("unit");
    ASSERT_TRUE(d);
    where = (*d)->str();
    ASSERT_TRUE((*d)->Write("a/b.txt", "content"));
    std::ifstream in((*d)->Sub("a/b.txt"));
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, "content");
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

}  // namespace
}  // namespace bk::support
