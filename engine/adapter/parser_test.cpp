/*
 * Feeds small hand-made entries to ParseProxy and checks the proxy or the error text that comes
 * back. The built adapter sits inside the auto-close wrapper, so checks that need the concrete
 * object reach through it with a helper. A made-up kind counts closes by adapter name, which shows
 * who closes an adapter when the multiplex step fails or the proxy is closed. The kind table and
 * the multiplex hook outlive a single test, so the fixture clears the hook and tests that use the
 * counting kind register it first.
 */
#include "engine/adapter/parser.h"

#include "engine/adapter/outbound/auto_close.h"
#include "engine/config/proxies.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace bk::adapter {
namespace {

using structure::Value;

// A kind whose adapters count their closes by name. Adapters dropped
// without Close are closed later on the blocking pool, so each test counts
// under names of its own.
struct Counting {
  static int Closes(const std::string& name) {
    std::lock_guard l(mu);
    // A name that was not closed yet is inserted here with the count 0.
    return closes[name];
  }
  class Adapter final : public outbound::Base {
   public:
    explicit Adapter(const outbound::BaseOption& o) : Base(o) {}
    Status Close() override {
      std::lock_guard l(mu);
      ++closes[Name()];
      return Ok();
    }
  };
  // Clears the counts in a scope of their own, so mu is free again before the kind is installed.
  static void Register() {
    {
      std::lock_guard l(mu);
      closes.clear();
    }
    RegisterProxyKind("counting", [](const structure::Decoder&, const Value& m, const outbound::BasicOption& b)
                                      -> Result<outbound::ProxyAdapterPtr> {
      // The name is dereferenced without a check, so entries of this kind must carry one.
      return std::make_shared<Adapter>(
          outbound::NewBaseOption(b, m.Find("name")->AsString(), "", constant::AdapterType::Http));
    });
  }
  static inline std::mutex mu;
  static inline std::map<std::string, int> closes;
};

// Returns a reference into what p holds, so p must stay alive while the result is used.
const outbound::ProxyAdapterPtr& Inner(const Proxy& p) {
  auto ac = std::dynamic_pointer_cast<outbound::autoCloseProxyAdapter>(p.Adapter());
  EXPECT_TRUE(ac);
  return ac->Inner();
}

class ParserTest : public ::testing::Test {
 protected:
  // The Smux test installs a wrapper that captures one of its locals by reference; it must not be
  // left for a later test to call.
  void TearDown() override { SetMuxWrapper(nullptr); }
};

// Covers an absent type, a number that is not turned into text, a name in the wrong case, and a
// kind that is in the table but has no constructor here.
TEST_F(ParserTest, TypeErrors) {
  struct Case {
    Value entry;
    std::string err;
  } cases[] = {
      {Value::MakeMap({{"name", "a"}}), "missing type"},
      {Value::MakeMap({{"type", 5}, {"name", "a"}}), "missing type"},
      {Value::MakeMap({{"type", "SS"}, {"name", "a"}}), "unsupport proxy type: SS"},
      {Value::MakeMap({{"type", "vmess"}, {"name", "a"}}), "proxy type vmess is unsupported in this build"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(c.entry);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST_F(ParserTest, DirectNeedsNameAndTakesUnderscoreKeys) {
  auto bad = ParseProxy(Value::MakeMap({{"type", "direct"}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("name"), std::string::npos) << bad.error().Message();

  // The value "ipv6" is a strict choice: it comes out as IPv6Only below.
  auto p = ParseProxy(Value::MakeMap({{"type", "direct"}, {"name", "out"}, {"ip_version", "ipv6"}}));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "out");
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Direct);
  auto base = std::dynamic_pointer_cast<outbound::Base>(Inner(**p));
  ASSERT_TRUE(base);
  EXPECT_EQ(base->Prefer(), constant::DNSPrefer::IPv6Only);
  EXPECT_TRUE((*p)->Alive());
  EXPECT_TRUE((*p)->DelayHistory().empty());
}

// A reject entry keeps an empty provider name even when the option is given. For http the options
// run in order, so "sub" overwrites "first".
TEST_F(ParserTest, ProviderName) {
  auto rej = ParseProxy(Value::MakeMap({{"type", "reject"}, {"name", "no"}}), {WithProviderName("sub")});
  ASSERT_TRUE(rej) << rej.error().Message();
  EXPECT_EQ((*rej)->Type(), constant::AdapterType::Reject);
  EXPECT_EQ((*rej)->ProxyInfo().ProviderName, "");

  // The port is given as text on purpose and still ends up in the address as 3128.
  auto http = ParseProxy(Value::MakeMap({{"type", "http"}, {"name", "web"}, {"server", "127.0.0.1"}, {"port", "3128"}}),
                         {WithProviderName("first"), WithProviderName("sub")});
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_EQ((*http)->Type(), constant::AdapterType::Http);
  EXPECT_EQ((*http)->Addr(), "127.0.0.1:3128");
  EXPECT_EQ((*http)->ProxyInfo().ProviderName, "sub");
}

// Most entries here lack the fields their kind needs, so a failure is accepted unless it says the
// type is unknown. The message for a kind that was not built has other wording ("proxy type ... is
// unsupported") and does not match the searched text.
TEST_F(ParserTest, EveryKindIsInTheTable) {
  for (const char* t : {"direct", "dns", "reject", "rematch", "http", "socks5", "ssh", "ss", "ssr", "snell", "vmess",
                        "vless", "trojan", "anytls", "mieru", "sudoku", "gost-relay", "trusttunnel", "hysteria",
                        "hysteria2", "tuic", "shadowquic", "wireguard", "masque", "openvpn", "tailscale", "zerotier",
                        "easytier"}) {
    auto p = ParseProxy(Value::MakeMap({{"type", t}, {"name", "x"}}));
    if (!p) {
      EXPECT_EQ(p.error().Message().find("unsupport proxy type"), std::string::npos) << t;
    }
  }
  auto dns = ParseProxy(Value::MakeMap({{"type", "dns"}, {"name", "dns-out"}}));
  ASSERT_TRUE(dns) << dns.error().Message();
  EXPECT_EQ((*dns)->Type(), constant::AdapterType::Dns);
  EXPECT_TRUE((*dns)->SupportUDP());
}

TEST_F(ParserTest, Smux) {
  Counting::Register();
  auto entry = [](Value smux, const char* name = "plain") {
    return Value::MakeMap({{"type", "counting"}, {"name", name}, {"smux", std::move(smux)}});
  };
  // Off, or not a mapping: the plain adapter.
  for (Value smux : {Value::MakeMap({{"enabled", false}}), Value("yes")}) {
    auto p = ParseProxy(entry(smux));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(std::dynamic_pointer_cast<Counting::Adapter>(Inner(**p)));
  }
  // On without a multiplexer: refused, and the built adapter is closed.
  auto p = ParseProxy(entry(Value::MakeMap({{"enabled", true}}), "unsupported"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "smux is unsupported in this build");
  // The count is read right after the failed parse, so the close must happen before ParseProxy
  // returns, not later on the pool.
  EXPECT_EQ(Counting::Closes("unsupported"), 1);

  // With a multiplexer: its adapter is used; its failure closes ours.
  outbound::ProxyAdapterPtr made;
  SetMuxWrapper([&](const structure::Decoder&, const Value& smux, outbound::ProxyAdapterPtr a)
                    -> Result<outbound::ProxyAdapterPtr> {
    // The mere presence of "protocol" selects the failing path, whatever its value.
    if (smux.Find("protocol") != nullptr) return Fail("bad protocol");
    made = std::make_shared<Counting::Adapter>(outbound::NewBaseOption({}, a->Name(), "", constant::AdapterType::Http));
    return made;
  });
  p = ParseProxy(entry(Value::MakeMap({{"enabled", true}})));
  ASSERT_TRUE(p) << p.error().Message();
  // Compares pointers: the proxy must hold the very object the wrapper made, not the adapter
  // passed to it.
  EXPECT_EQ(Inner(**p), made);
  p = ParseProxy(entry(Value::MakeMap({{"enabled", true}, {"protocol", "x"}}), "muxfail"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "bad protocol");
  EXPECT_EQ(Counting::Closes("muxfail"), 1);
}

// Both calls report success, yet the second one must not reach the adapter, and dropping the proxy
// afterwards must not add a close either.
TEST_F(ParserTest, CloseReachesTheAdapterOnce) {
  Counting::Register();
  auto p = ParseProxy(Value::MakeMap({{"type", "counting"}, {"name", "once"}})).value();
  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());
  p.reset();
  EXPECT_EQ(Counting::Closes("once"), 1);
}

TEST_F(ParserTest, RegistersTheConfigurationBuilders) {
  RegisterProxyBuilders();
  auto b = config::GetProxyBuilders();
  ASSERT_TRUE(b.builtin);
  ASSERT_TRUE(b.parse_proxy);
  // Walks the configuration's own list of names, so a name added there without a matching builder
  // fails here.
  for (const char* name : config::kBuiltinOutbounds) {
    auto p = b.builtin(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ((*p)->Name(), name);
  }
  EXPECT_EQ((*b.builtin("REJECT-DROP"))->Type(), constant::AdapterType::RejectDrop);
  // Here the port is a number, the other accepted form next to the text used in the ProviderName
  // test.
  auto p = b.parse_proxy(Value::MakeMap({{"type", "socks5"}, {"name", "s"}, {"server", "127.0.0.1"}, {"port", 1080}}));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Socks5);
}

}  // namespace
}  // namespace bk::adapter
