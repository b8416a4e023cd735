/*
 * Exercises the fixed-rcode, system and overlay DNS clients without real upstream traffic. RunTask
 * drives a coroutine to its end on an event loop of its own, and the system client is judged by
 * the client list it builds from a temporary resolver file under a fake clock. The blacklist and
 * the overlay registrations outlive a single client object, so the tests that change them also
 * undo the change.
 */
#include "engine/dns/system_client.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// run() returns once the coroutine has finished, so out is filled before it is read. An exception
// is rethrown in the handler and leaves through run(), so the empty optional is not dereferenced.
template <class T>
T RunTask(async::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

TEST(RCodeClientTest, AnswersWithItsCodeAndLeavesTheQueryAlone) {
  auto c = RCodeClient::New("name_error").value();
  EXPECT_EQ(c->Address(), "rcode://name_error");
  EXPECT_TRUE(c->IsFixedRcode());
  Message q = Message::Query("a.example", type::kA, 9);
  auto r = RunTask(c->ExchangeContext(Context::Background(), q)).value();
  EXPECT_EQ(r.header.rcode, rcode::kNameError);
  EXPECT_TRUE(r.header.response);
  EXPECT_EQ(r.header.id, 9);
  EXPECT_FALSE(q.header.response);
  EXPECT_EQ(RCodeClient::New("nope").error().Message(), "unknown rcode \"nope\"");
  EXPECT_EQ(ParseRCodeName("refused").value(), 5);
}

TEST(SystemClientTest, FollowsTheResolverFile) {
  ScopedFakeClock clock;
  auto dir = support::TempDir::Create("resolv").value();
  std::string path = dir->Sub("resolv.conf");
  SystemClient missing(path, NewPlainDnsDialer());
  auto none = missing.GetDnsClients();
  ASSERT_FALSE(none);
  // rfind with position 0 can match only at the start, which makes this a prefix check and leaves
  // the rest of the error text open.
  EXPECT_EQ(none.error().Message().rfind("failed to read " + path, 0), 0u);

  // Comment lines, the search line and the unparsable address are dropped; the zone is kept, and
  // the word after the last address is ignored.
  ASSERT_TRUE(dir->Write("resolv.conf",
                         "# comment\n; other\nnameserver 192.0.2.53\nnameserver fe80::1%eth0\n"
                         "nameserver not-an-ip\nsearch example\nnameserver 192.0.2.54 extra\n"));
  SystemClient c(path, NewPlainDnsDialer());
  EXPECT_EQ(c.ReadConfig().value(), (std::vector<std::string>{"192.0.2.53", "fe80::1%eth0", "192.0.2.54"}));
  // Of the three addresses read above, the blacklisted one gets no client, which leaves two.
  AddSystemDnsBlacklist({"192.0.2.54"});
  EXPECT_EQ(c.GetDnsClients().value().size(), 2u);
  RemoveSystemDnsBlacklist({"192.0.2.54"});

  ASSERT_TRUE(dir->Write("resolv.conf", "nameserver 192.0.2.99\n"));
  EXPECT_EQ(c.GetDnsClients().value().size(), 2u);  // re-read only after 5 minutes
  clock->Advance(6min);
  auto now = c.GetDnsClients().value();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]->Address(), "udp://192.0.2.99:53");
}

TEST(OverlayClientTest, LateBindingAndGuardedUnregister) {
  OverlayClient c(OverlayKind::kTailscale, "ts-1");
  EXPECT_EQ(c.Address(), "tailscale://ts-1");
  Message q = Message::Query("a.example", type::kA, 1);
  auto miss = RunTask(c.ExchangeContext(Context::Background(), q));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "proxy \"ts-1\" does not provide Tailscale DNS");

  auto old_unregister = RegisterOverlayDnsClient(OverlayKind::kTailscale, "ts-1", RCodeClient::New("refused").value());
  auto new_unregister = RegisterOverlayDnsClient(OverlayKind::kTailscale, "ts-1", RCodeClient::New("success").value());
  old_unregister();  // the rebuilt outbound's entry stays
  auto hit = RunTask(c.ExchangeContext(Context::Background(), q));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->header.rcode, rcode::kSuccess);
  new_unregister();
  EXPECT_FALSE(RunTask(c.ExchangeContext(Context::Background(), q)));
  EXPECT_EQ(OverlayClient(OverlayKind::kEasyTier, "e").Address(), "easytier://e");
}

}  // namespace
}  // namespace bk::dns
