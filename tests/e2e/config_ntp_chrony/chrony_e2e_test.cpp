// The SNTP exchange against chronyd serving on loopback: the reply must
// pass every check and give an offset near zero (same host clock).
#include "engine/ntp/ntp/sntp.h"
#include "tests/support/free_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace bk::ntp {
namespace {

// Runs one SNTP exchange against a port on loopback and hands back its result, which the test
// below repeats until a freshly started chronyd replies. A call has its own io_context, so
// attempts share no state. The coroutine makes progress only inside io.run(), which must therefore
// come before f.get(); the other way round, get() would wait forever.
Result<Reply> AskOnce(std::uint16_t port) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, Exchange("127.0.0.1", port, std::chrono::milliseconds(500)),
                                 boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(ChronyE2E, ExchangeIsAcceptedAndOffsetIsSmall) {
  if (!std::filesystem::exists("/usr/sbin/chronyd")) GTEST_SKIP() << "chrony not installed";
  auto dir = support::TempDir::Create("chrony");
  ASSERT_TRUE(dir);
  auto port = support::FreePort(support::PortKind::kUdp);
  ASSERT_TRUE(port);
  // "local stratum 8" lets chronyd serve time although it has no source to synchronise with, and
  // "cmdport 0" turns off its command port. The pid and drift files stay in the temporary
  // directory.
  std::string conf = fmt::format(
      "port {}\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\npidfile {}\ndriftfile {}\n", *port,
      (*dir)->Sub("chronyd.pid"), (*dir)->Sub("drift"));
  ASSERT_TRUE((*dir)->Write("chrony.conf", conf));
  // -x: never touch this machine's clock.
  auto chronyd = support::Subprocess::Start({"/usr/sbin/chronyd", "-d", "-x", "-u", "root", "-f", (*dir)->Sub("chrony.conf")});
  ASSERT_TRUE(chronyd) << chronyd.error().Message();

  // Starting from a failure makes the loop run at least once and leaves an error to print.
  Result<Reply> r = Fail("no reply");
  // chronyd may not have bound its port yet, so failed attempts are repeated with a pause of 100
  // ms, up to 20 times.
  for (int i = 0; i < 20 && !r; ++i) {
    r = AskOnce(*port);
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (*chronyd)->Stop();
  ASSERT_TRUE(r) << r.error().Message() << "\n" << (*chronyd)->Output();
  EXPECT_LT(std::chrono::abs(r->offset), std::chrono::milliseconds(100));
  // The clock is read here after chronyd has been stopped, so the one-second allowance covers the
  // time that stopping took as well.
  EXPECT_LT(std::chrono::abs(r->transmit - std::chrono::system_clock::now()), std::chrono::seconds(1));
}

}  // namespace
}  // namespace bk::ntp
