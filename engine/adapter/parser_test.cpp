#include "engine/adapter/parser.h"

#include "engine/adapter/outbound/auto_close.h"
#include "engine/config/proxies.h"

#include <gtest/gtest.h>

namespace bk::adapter {
namespace {

using structure::Value;

// A kind whose adapter counts its closes.
struct Counting {
  static inline int closes = 0;
  class Adapter final : public outbound::Base {
   public:
    explicit Adapter(const outbound::BaseOption& o) : Base(o) {}
    Status Close() override {
      ++closes;
      return Ok();
    }
  };
  static void Register() {
    closes = 0;
    RegisterProxyKind("counting", [](const structure::Decoder&, const Value& m, const outbound::BasicOption& b)
                                      -> Result<outbound::ProxyAdapterPtr> {
      return std::make_shared<Adapter>(
          outbound::NewBaseOption(b, m.Find("name")->AsString(), "", constant::AdapterType::Http));
    });
  }
};

const outbound::ProxyAdapterPtr& Inner(const Proxy& p) {
  auto ac = std::dynamic_pointer_cast<outbound::autoCloseProxyAdapter>(p.Adapter());
  EXPECT_TRUE(ac);
  return ac->Inner();
}

class ParserTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMuxWrapper(nullptr); }
};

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

TEST_F(ParserTest, ProviderName) {
  auto rej = ParseProxy(Value::MakeMap({{"type", "reject"}, {"name", "no"}}), {WithProviderName("sub")});
  ASSERT_TRUE(rej) << rej.error().Message();
  EXPECT_EQ((*rej)->Type(), constant::AdapterType::Reject);
  EXPECT_EQ((*rej)->ProxyInfo().ProviderName, "");

  auto http = ParseProxy(Value::MakeMap({{"type", "http"}, {"name", "web"}, {"server", "127.0.0.1"}, {"port", "3128"}}),
                         {WithProviderName("first"), WithProviderName("sub")});
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_EQ((*http)->Type(), constant::AdapterType::Http);
  EXPECT_EQ((*http)->Addr(), "127.0.0.1:3128");
  EXPECT_EQ((*http)->ProxyInfo().ProviderName, "sub");
}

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
}

TEST_F(ParserTest, Smux) {
  Counting::Register();
  auto entry = [](Value smux) {
    return Value::MakeMap({{"type", "counting"}, {"name", "c"}, {"smux", std::move(smux)}});
  };
  // Off, or not a mapping: the plain adapter.
  for (Value smux : {Value::MakeMap({{"enabled", false}}), Value("yes")}) {
    auto p = ParseProxy(entry(smux));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(std::dynamic_pointer_cast<Counting::Adapter>(Inner(**p)));
  }
  // On without a multiplexer: refused, and the built adapter is closed.
  auto p = ParseProxy(entry(Value::MakeMap({{"enabled", true}})));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "smux is unsupported in this build");
  EXPECT_EQ(Counting::closes, 1);

  // With a multiplexer: its adapter is used; its failure closes ours.
  outbound::ProxyAdapterPtr made;
  SetMuxWrapper([&](const structure::Decoder&, const Value& smux, outbound::ProxyAdapterPtr a)
                    -> Result<outbound::ProxyAdapterPtr> {
    if (smux.Find("protocol") != nullptr) return Fail("bad protocol");
    made = std::make_shared<Counting::Adapter>(outbound::NewBaseOption({}, a->Name(), "", constant::AdapterType::Http));
    return made;
  });
  p = ParseProxy(entry(Value::MakeMap({{"enabled", true}})));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Inner(**p), made);
  p = ParseProxy(entry(Value::MakeMap({{"enabled", true}, {"protocol", "x"}})));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "bad protocol");
  EXPECT_EQ(Counting::closes, 2);
}

TEST_F(ParserTest, CloseReachesTheAdapterOnce) {
  Counting::Register();
  auto p = ParseProxy(Value::MakeMap({{"type", "counting"}, {"name", "c"}})).value();
  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());
  EXPECT_EQ(Counting::closes, 1);
}

TEST_F(ParserTest, RegistersTheConfigurationBuilders) {
  RegisterProxyBuilders();
  auto b = config::GetProxyBuilders();
  ASSERT_TRUE(b.builtin);
  ASSERT_TRUE(b.parse_proxy);
  for (const char* name : config::kBuiltinOutbounds) {
    auto p = b.builtin(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ((*p)->Name(), name);
  }
  EXPECT_EQ((*b.builtin("REJECT-DROP"))->Type(), constant::AdapterType::RejectDrop);
  auto p = b.parse_proxy(Value::MakeMap({{"type", "socks5"}, {"name", "s"}, {"server", "127.0.0.1"}, {"port", 1080}}));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Socks5);
}

}  // namespace
}  // namespace bk::adapter
