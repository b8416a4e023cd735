/*
 * Tests command splitting, execution and value checks, running real programs such as sh, printf
 * and env. Failures are compared by their message, as the output a program wrote is part of it.
 * The time-limit test follows a background process through /proc to see that it dies with its
 * group, and the environment test changes the test process's own variables and restores them
 * through ScopedEnv.
 */
#include "engine/common/cmd/cmd.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace bk::cmd {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Covers both sides of the joining rule: "a|b c" has a "|" but only two words, so it stays split,
// whereas "sh -c a|b c" has four words and is joined into three.
TEST(SplitArgs, Table) {
  struct Case {
    const char* line;
    Args want;
  } cases[] = {
      {"iptables -t mangle -N chain", {"iptables", "-t", "mangle", "-N", "chain"}},
      {"sh -c ls -l | wc -l", {"sh", "-c", "ls -l | wc -l"}},
      {"echo a|b", {"echo", "a|b"}},
      {"a|b c", {"a|b", "c"}},
      {"x y |", {"x", "y", "|"}},
      {"sh -c a|b c", {"sh", "-c", "a|b c"}},
      {"", {""}},
      {"a  b", {"a", "", "b"}},
      {" a ", {"", "a", ""}},
      {"echo \"quoted text\"", {"echo", "\"quoted", "text\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitArgs(c.line), c.want) << c.line;
}

TEST(ExecCmd, StdoutAndStderrInterleavedInOrder) {
  // Each round writes to both streams, so two separate pipes would lose the o1, e1, o2 order.
  auto out = ExecArgs({"sh", "-c", "for i in 1 2 3; do echo o$i; echo e$i >&2; done"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "o1\ne1\no2\ne2\no3\ne3\n");
  // A pipeline line reaches the shell as three arguments.
  out = ExecCmd("sh -c printf 'a\\n'; printf 'b\\n' >&2; printf 'c\\n' | cat");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "a\nb\nc\n");
}

TEST(ExecCmd, ArgumentsPassUnchanged) {
  // No shell is involved, so "$HOME;rm" stays literal; printf repeats its format for each
  // argument, and the double space yields the empty [].
  auto out = ExecCmd("printf [%s] a  b $HOME;rm");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "[a][][b][$HOME;rm]");
  // Standard input is empty, so a reader of it ends at once.
  out = ExecCmd("cat");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "");
}

TEST(ExecCmd, FailuresCarryReasonAndOutput) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"sh", "-c", "echo partial; echo oops >&2; exit 3"}, "exit status 3, partial\noops\n"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated, "},
      {{""}, "exec: no command, "},
      {{}, "exec: no command, "},
      {{"no-such-program-bk"}, "exec: \"no-such-program-bk\": executable file not found in $PATH, "},
      {{"./sh"}, "exec: \"./sh\": relative program paths are not allowed, "},
      {{"/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory, "},
  };
  for (const auto& c : cases) {
    auto out = ExecArgs(c.args);
    ASSERT_FALSE(out.has_value()) << c.want;
    // With no output, the part after the reason is empty and the message ends in ", ".
    EXPECT_EQ(out.error().Message(), c.want);
    EXPECT_FALSE(out.error().IsTimeout());
  }
  EXPECT_EQ(ExecCmd("").error().Message(), "exec: no command, ");
}

// A process is gone once it no longer exists or is only a zombie.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No entry in /proc means the process has been reaped.
  if (!std::getline(stat, line)) return true;
  // The second field is the program name in parentheses and may itself hold a ")", so the last one
  // is searched for. The state letter follows after one space, as in "42 (sleep) Z".
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ExecCmd, TimeLimitKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe open too; it must die as well.
  auto out = ExecArgs({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, {.time_limit = 150ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().IsTimeout());
  const std::string& msg = out.error().Message();
  const std::string prefix = "time limit of 150ms exceeded, ";
  ASSERT_EQ(msg.substr(0, prefix.size()), prefix);
  // stoi stops at the newline after the process number, which echo $! printed before the limit.
  const pid_t bg = std::stoi(msg.substr(prefix.size()));
  // ExecArgs reaps only its own child, not this orphan, so its end is awaited here for up to 10 s.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!Gone(bg) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(Gone(bg)) << "background process " << bg << " survived";
}

// Sets one variable for a scope, then puts back the old value or unsets it if there was none. Only
// the pointer to the name is kept, so the name must outlive the object; the uses here pass
// literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExecCmd, CleanEnvironmentAndFixedSearchPath) {
  // A program planted in the caller's PATH is never picked.
  const auto dir = std::filesystem::temp_directory_path() / ("bk-cmd-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "env") << "#!/bin/sh\necho planted\n";
  }
  std::filesystem::permissions(dir / "env", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  ScopedEnv secret("BK_CMD_TEST_SECRET", "hunter2");
  // If this leaked through, the dynamic loader could print a complaint into the captured standard
  // error.
  ScopedEnv preload("LD_PRELOAD", "/nonexistent.so");

  auto out = ExecCmd("env");
  // Removed before the assertion, which would leave the test on failure.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(ExecCmd, RunsOnTheBlockingPool) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // The outer coroutine waits on io while the program runs on the pool's one thread. io.run()
  // returns once the result is there, so f.get() does not block.
  auto f = boost::asio::co_spawn(io, ExecCmdAsync("echo hi", {}, pool), boost::asio::use_future);
  io.run();
  auto out = f.get();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "hi\n");
  pool.join();
}

TEST(CommandValues, CheckAndFormat) {
  for (const char* ok : {"eth0", "10.0.0.0/8", "fe80::1%eth0", "0x1/0xff", "1000:2000", "br-lan", "a,b", "x=y"}) {
    EXPECT_TRUE(CheckValue(ok).has_value()) << ok;
  }
  for (const char* bad : {"", "-j", "--flush", "a b", "a|b", "a;b", "$(id)", "`id`", "a\nb", "'x'", "a>b", "a&b"}) {
    auto r = CheckValue(bad);
    ASSERT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(CheckValue("a b").error().Message(), "invalid value for a command: \"a b\"");

  auto line = FormatCmd("ip rule add fwmark {} table {}", 255, "100");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "ip rule add fwmark 255 table 100");
  // Unchecked, the spaces would let this value add words of its own to the rule.
  auto injected = FormatCmd("iptables -i {} -j ACCEPT", std::string("eth0 -j DROP"));
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().Message(), "invalid value for a command: \"eth0 -j DROP\"");
  EXPECT_FALSE(FormatCmd("sh -c echo {}", "x|y").has_value());
}

}  // namespace
}  // namespace bk::cmd
