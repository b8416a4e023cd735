/*
 * Checks that ParseListener refuses bad entries with the right message and that accepted entries
 * behave properly once opened. Parsing opens nothing, so the tests call Listen and Close
 * themselves, on real loopback ports with a fake tunnel. The last test also depends on the
 * process-wide default user store, which it fills at the start and clears at the end.
 */
#include "engine/listener/parse.h"

#include "engine/component/auth/authenticator.h"
#include "engine/listener/auth/auth_store.h"
#include "engine/listener/testing/fake_tunnel.h"
#include "engine/listener/testing/raw_client.h"
#include "tests/support/free_port.h"

#include <gtest/gtest.h>

namespace bk::listener {
namespace {

using structure::Value;

TEST(ParseListener, TypeIsCheckedExactly) {
  struct Case {
    Value entry;
    std::string error;
  };
  // Key and value are both case-sensitive: "Type" is a missing type, and "HTTP" an unknown one. A
  // type that is not text also counts as missing. "tun" and "hysteria2-realm" are known names
  // without a constructor here, so they get the other message.
  const Case cases[] = {
      {Value::MakeMap({{"name", Value(std::string("a"))}}), "missing type"},
      {Value::MakeMap({{"type", Value(int64_t{1})}}), "missing type"},
      {Value::MakeMap({{"type", Value()}}), "missing type"},
      {Value::MakeMap({{"Type", Value(std::string("http"))}}), "missing type"},
      {Value::MakeMap({{"type", Value(std::string("HTTP"))}}), "unsupport proxy type: HTTP"},
      {Value::MakeMap({{"type", Value(std::string("ftp"))}}), "unsupport proxy type: ftp"},
      {Value::MakeMap({{"type", Value(std::string("tun"))}}), "unsupported: tun inbound is not available yet"},
      {Value::MakeMap({{"type", Value(std::string("hysteria2-realm"))}}),
       "unsupported: hysteria2-realm inbound is not available yet"},
  };
  for (const auto& c : cases) {
    auto r = ParseListener(c.entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace bk::listener

namespace bk::listener {
namespace {

using structure::Value;

Value Entry(std::initializer_list<std::pair<const char*, Value>> kv) { return Value::MakeMap(kv); }
Value S(const char* s) { return Value(std::string(s)); }

TEST(ParseListener, GenericKindsDecodeAndOpen) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  auto port = support::FreePort().value();
  // The port number is an integer here; the range test below passes text such as "1000-1001"
  // through the same key.
  auto socks = ParseListener(Entry({{"type", S("socks")},
                                    {"name", S("s-in")},
                                    {"listen", S("127.0.0.1")},
                                    {"port", Value(int64_t{port})},
                                    {"users", Value::MakeList({})}}));
  ASSERT_TRUE(socks) << socks.error().Message();
  EXPECT_EQ((*socks)->Name(), "s-in");
  EXPECT_EQ((*socks)->RawAddress(), fmt::format("127.0.0.1:{}", port));
  // Listen is what opens the sockets; until then only RawAddress, the configured address, is
  // meaningful.
  ASSERT_TRUE((*socks)->Listen(tunnel));
  EXPECT_EQ((*socks)->Address(), fmt::format("127.0.0.1:{}", port));
  // UDP is on by default: the port is taken for UDP too.
  auto again = ParseListener(Entry({{"type", S("tproxy")}, {"name", S("t")}, {"listen", S("127.0.0.1")},
                                    {"port", Value(int64_t{port})}, {"udp", Value(false)}}));
  ASSERT_TRUE(again);
  // The SOCKS inbound still holds this TCP port, so the bind fails even with UDP switched off.
  auto clash = (*again)->Listen(tunnel);
  EXPECT_FALSE(clash);
  EXPECT_TRUE((*again)->Close());  // nothing was opened
  EXPECT_TRUE((*socks)->Close());

  // Equality is by the whole record.
  auto a = ParseListener(Entry({{"type", S("tunnel")}, {"name", S("f")}, {"network", Value::MakeList({S("tcp"), S("udp")})},
                                {"target", S("127.0.0.1:53")}}));
  auto b = ParseListener(Entry({{"type", S("tunnel")}, {"name", S("f")}, {"network", Value::MakeList({S("udp"), S("tcp")})},
                                {"target", S("127.0.0.1:53")}}));
  auto c = ParseListener(Entry({{"type", S("tunnel")}, {"name", S("f")}, {"network", Value::MakeList({S("tcp"), S("udp")})},
                                {"target", S("127.0.0.1:53")}, {"listen", S("0.0.0.0")}}));
  ASSERT_TRUE(a && b && c);
  // The network list is compared in order: tcp, udp is not equal to udp, tcp, although both open
  // the same sockets.
  EXPECT_FALSE((*a)->Config()->Equal(*(*b)->Config()));
  EXPECT_TRUE((*a)->Config()->Equal(*(*c)->Config()));  // the listen default counts as given

  struct Bad {
    Value entry;
    std::string error;
  };
  // Each text is searched for as a fragment of the message, so wording around it may differ.
  // "1-2-3" is refused during parsing because a range has just two ends.
  const Bad bad[] = {
      {Entry({{"type", S("tunnel")}, {"name", S("f")}, {"target", S("127.0.0.1:53")}}), "network"},
      {Entry({{"type", S("http")}}), "name"},
      {Entry({{"type", S("http")}, {"name", S("h")}, {"listen", S("localhost")}}), ""},
      {Entry({{"type", S("redir")}, {"name", S("r")}, {"port", S("1-2-3")}}), "invalid range: 1-2-3"},
  };
  for (const auto& x : bad) {
    auto r = ParseListener(x.entry);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(x.error), std::string::npos) << r.error().Message();
  }
}

TEST(ParseListener, SocksPortRangeOpensInOrderAndKeepsWhatOpened) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  auto p1 = support::FreePort().value();
  // A port range whose second port is already taken for TCP.
  auto blocker = ParseListener(Entry({{"type", S("http")}, {"name", S("b")}, {"listen", S("127.0.0.1")},
                                      {"port", Value(int64_t{p1 + 1})}}));
  ASSERT_TRUE(blocker);
  // FreePort vouches for p1 only. If something else already holds p1 + 1, the setup cannot be
  // made, and the test is skipped rather than failed.
  if (!(*blocker)->Listen(tunnel)) GTEST_SKIP() << "neighbouring port in use";
  auto s = ParseListener(Entry({{"type", S("socks")}, {"name", S("s")}, {"listen", S("127.0.0.1")},
                                {"port", S(fmt::format("{}-{}", p1, p1 + 1).c_str())}}));
  ASSERT_TRUE(s);
  // Ports are opened in ascending order: p1 succeeds, then p1 + 1 hits the blocker. Listen reports
  // the failure without undoing the first port, so the caller still has to call Close.
  EXPECT_FALSE((*s)->Listen(tunnel));
  EXPECT_EQ((*s)->Address(), fmt::format("127.0.0.1:{}", p1));  // TCP and UDP of the first port stay
  EXPECT_TRUE((*s)->Close());
  // An empty address shows that the port left over from the partial start has been released as
  // well.
  EXPECT_EQ((*s)->Address(), "");
  EXPECT_TRUE((*blocker)->Close());
}

}  // namespace
}  // namespace bk::listener


namespace bk::listener {
namespace {

// SOCKS5 greeting offering only "no authentication": the server answers
// 0x00 when no users apply and asks for user and password (0x02) otherwise.
std::string ChosenMethod(std::uint16_t port) {
  testing::RawClient c(port);
  // The three bytes are version 5, one method offered, and method 0. The explicit length is needed
  // because the last byte is zero, and a plain C string would end before it.
  if (!c.Connected() || !c.Send(std::string("\x05\x01\x00", 3))) return "no connection";
  // The reply is two bytes, the version and the chosen method, so "\x05\x02" asks for user and
  // password.
  return c.Read(2);
}

TEST(ParseListener, UsersAbsentEmptyOrGiven) {
  // Gives the default store a user, so that an absent list and an empty one lead to different
  // answers.
  auth::DefaultAuthStore()->SetAuthenticator(component::auth::NewAuthenticator({{"u", "p"}}));
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  struct Case {
    const char* name;
    std::optional<Value> users;
    std::string method;
  };
  // An absent list falls back to the default store and so asks for a password. An empty list
  // switches authentication off for this inbound despite that store. A given list applies its own
  // users.
  const Case cases[] = {
      {"absent", std::nullopt, std::string("\x05\x02", 2)},  // the top-level users
      {"empty", Value::MakeList({}), std::string("\x05\x00", 2)},
      {"given", Value::MakeList({Value::MakeMap({{"username", S("a")}, {"password", S("b")}})}),
       std::string("\x05\x02", 2)},
  };
  for (const auto& c : cases) {
    auto port = support::FreePort().value();
    auto entry = Entry({{"type", S("socks")}, {"name", S(c.name)}, {"listen", S("127.0.0.1")},
                        {"port", Value(int64_t{port})}, {"udp", Value(false)}});
    // The key is added only when the case has a value, since leaving it out is itself one of the
    // cases.
    if (c.users) {
      entry = Entry({{"type", S("socks")}, {"name", S(c.name)}, {"listen", S("127.0.0.1")},
                    {"port", Value(int64_t{port})}, {"udp", Value(false)}, {"users", *c.users}});
    }
    auto l = ParseListener(entry);
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_TRUE((*l)->Listen(tunnel));
    EXPECT_EQ(ChosenMethod(port), c.method) << c.name;
    EXPECT_TRUE((*l)->Close());
  }
  // The store outlives this test; a user left in it would make later inbounds without a list ask
  // for a password.
  auth::DefaultAuthStore()->SetAuthenticator(nullptr);
}

}  // namespace
}  // namespace bk::listener
