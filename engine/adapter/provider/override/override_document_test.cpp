// The override section inside the provider's document parser: every kept
// entry is rewritten before its outbound is built, and one failing entry
// fails the whole document.
#include "engine/adapter/parser.h"
#include "engine/adapter/provider/override/override_schema.h"
#include "engine/adapter/provider/proxies_parser.h"
#include "engine/common/convert/converter.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace bk::provider {
namespace {

// Unwraps with value() straight away, so the text passed in has to be valid YAML.
OverrideValue Y(const std::string& text) { return structure::FromYaml(YAML::Load(text)).value(); }

Result<ProxiesParser> Make(const std::string& override_yaml) {
  // Both hooks go in before NewProxiesParser runs below, so the parser can build the override and
  // read share-link bodies.
  SetOverrideBuilder(BuildOverrideApplier);
  SetShareLinkConverter(convert::ConvertsV2Ray);
  ProxiesParserOption o;
  o.Name = "sub";
  // Differs from the "relay" that the first test's override sets, so that test can tell which of
  // the two wins.
  o.DialerProxy = "from-provider";
  o.Override = Y(override_yaml);
  o.ParseProxy = [](const structure::Value& m, const std::string& provider) -> Result<ProxyPtr> {
    BK_TRY(auto p, adapter::ParseProxy(m, {adapter::WithProviderName(provider)}));
    return ProxyPtr(p);
  };
  return NewProxiesParser(std::move(o));
}

const char* kDoc = R"(
proxies:
  - {name: hk-1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: jp-2, type: http, server: 127.0.0.1, port: 8080}
)";

// The prefix is added before the expressions run: "hk-1" becomes "[s] hk-1", and upcase then gives
// "[S] HK-1". The capital S is what proves the order.
TEST(OverrideDocumentTest, EntriesAreRewrittenBeforeTheyAreBuilt) {
  auto parser = Make(R"(
dialer-proxy: relay
additional-prefix: "[s] "
override-expr:
  - '.name |= upcase'
)");
  ASSERT_TRUE(parser) << parser.error().Message();
  auto proxies = (*parser)(kDoc);
  ASSERT_TRUE(proxies) << proxies.error().Message();
  ASSERT_EQ(proxies->size(), 2u);
  EXPECT_EQ((*proxies)[0]->Name(), "[S] HK-1");
  EXPECT_EQ((*proxies)[1]->Name(), "[S] JP-2");
  EXPECT_EQ((*proxies)[0]->ProxyInfo().DialerProxy, "relay");
}

// Both numbers in the message count from zero. Entry 0 is socks5, so select drops it and the
// statement does nothing; entry 1 is http, and comparing its port 8080 with "x" fails.
TEST(OverrideDocumentTest, OneFailingEntryFailsTheDocument) {
  auto parser = Make(R"(
override-expr:
  - '.seen = true'
  - '(select(.type == "http") | .port) |= (. < "x")'
)");
  ASSERT_TRUE(parser) << parser.error().Message();
  auto proxies = (*parser)(kDoc);
  ASSERT_FALSE(proxies);
  EXPECT_EQ(proxies.error().Message(),
            "proxy 1 override error: override-expr[1] \"(select(.type == \\\"http\\\") | .port) |= (. < "
            "\\\"x\\\")\": update selected path: cannot compare number and !!str");
}

// The body is a list of links, not YAML, and each name comes from the part after '#'. The quotes
// around ' *' keep its leading space.
TEST(OverrideDocumentTest, ShareLinkBodiesGoThroughTheSameOverride) {
  auto parser = Make("{additional-suffix: ' *'}");
  ASSERT_TRUE(parser) << parser.error().Message();
  auto proxies = (*parser)("socks5://127.0.0.1:1080#a\nhttp://u:p@127.0.0.1:3128#b\n");
  ASSERT_TRUE(proxies) << proxies.error().Message();
  ASSERT_EQ(proxies->size(), 2u);
  EXPECT_EQ((*proxies)[0]->Name(), "a *");
  EXPECT_EQ((*proxies)[1]->Name(), "b *");
}

// Expressions compile while the parser is being made, before it sees any document. The text ".a =
// (" has six characters, so the missing value is reported at column 7.
TEST(OverrideDocumentTest, AnExpressionThatDoesNotCompileFailsTheProvider) {
  auto parser = Make("{override-expr: ['.a = (']}");
  ASSERT_FALSE(parser);
  EXPECT_NE(parser.error().Message().find("column 7: expected value"), std::string::npos) << parser.error().Message();
}

}  // namespace
}  // namespace bk::provider
