// The configuration, rules, cache, storage and maintenance resources,
// through the server against a fake engine.
#include "engine/constant/path.h"
#include "engine/hub/route/server.h"
#include "engine/hub/route/test_server.h"
#include "engine/rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

namespace bk::hub::route {
namespace {

using namespace testing;

// A rule with a fixed type, payload and target that never matches; the listing needs only its
// descriptive methods.
class FakeRule : public constant::RuleGroup {
 public:
  FakeRule(constant::RuleType t, std::string payload, std::string target)
      : t_(t), payload_(std::move(payload)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  std::pair<bool, std::string> Match(constant::Metadata&, const constant::RuleMatchHelper&) override {
    return {false, ""};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return t_; }
  // All the fakes report 42, so the listing shows by itself which types it asks for a size: GeoIP
  // and GeoSite give 42, DomainSuffix gives -1.
  std::int64_t GetRecodeSize() const override { return 42; }

 private:
  constant::RuleType t_;
  std::string payload_, target_;
};

class ResourcesTest : public PlainServerTest {};

TEST_F(ResourcesTest, GetConfigsAnswersTheGeneralView) {
  auto r = Do("GET", "/configs");
  EXPECT_EQ(r.status, 200);
  // Compared as raw text, so the key order and the closing newline are checked as well.
  EXPECT_EQ(r.body, "{\"port\":7890,\"mode\":\"rule\"}\n");
}

TEST_F(ResourcesTest, PutConfigsReloadsByPayloadOrPath) {
  auto home = constant::Path().HomeDir();
  // The fake source records each reload as "file:" plus the path or "payload:" plus the text, with
  // ":force" at the end when forced. The applied column is compared with that record.
  struct Case {
    std::string name, target, body;
    int status;
    std::string applied;  // "" when nothing is applied
    std::string message;
  } cases[] = {
      {"empty object reloads own file", "/configs", "{}", 204, "file:/home/config.yaml", ""},
      {"payload wins over path", "/configs", R"({"path":"rel.yaml","payload":"mode: rule"})", 204,
       "payload:mode: rule", ""},
      {"force only when exactly true", "/configs?force=TRUE", R"({"payload":"a: 1"})", 204, "payload:a: 1", ""},
      {"force", "/configs?force=true", R"({"payload":"a: 1"})", 204, "payload:a: 1:force", ""},
      {"relative path", "/configs", R"({"path":"rel.yaml"})", 400, "", "path is not a absolute path"},
      {"path in home", "/configs", R"({"path":")" + home + R"(/x.yaml"})", 204, "file:" + home + "/x.yaml", ""},
      {"unsafe path", "/configs", R"({"path":"/etc/passwd"})", 400, "",
       "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [" + home + "]"},
      {"not json", "/configs", "{", 400, "", "Body invalid"},
      {"empty body", "/configs", "", 400, "", "Body invalid"},
      {"trailing data is ignored", "/configs", R"({"payload":"b: 2"} garbage)", 204, "payload:b: 2", ""},
  };
  // The "payload wins" row carries a relative path that would be a 400 on its own, so its 204
  // shows the path is not checked. The "trailing data" row shows that decoding stops after the
  // first JSON value.
  for (const auto& c : cases) {
    // Cleared for every row, so a size of 1 means this request caused exactly one reload.
    src->applied.clear();
    auto r = Do("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // An empty applied column marks a refused request; only those have a message to compare.
    if (c.applied.empty()) {
      EXPECT_TRUE(src->applied.empty()) << c.name;
      EXPECT_EQ(nlohmann::json::parse(r.body)["message"], c.message) << c.name;
    } else {
      ASSERT_EQ(src->applied.size(), 1u) << c.name;
      EXPECT_EQ(src->applied[0], c.applied) << c.name;
    }
  }
  // A parse failure is answered with its text and applies nothing.
  src->applyResult = Fail("yaml: line 1: did not find expected key");
  auto r = Do("PUT", "/configs", R"({"payload":"::"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"yaml: line 1: did not find expected key\"}\n");
}

TEST_F(ResourcesTest, PatchConfigsHandsOnOnlyKnownKeys) {
  auto r = Do("PATCH", "/configs", R"({"mixed-port":7891,"tun":{"device":"utun"},"what":1,"mode":"Global"})");
  EXPECT_EQ(r.status, 204);
  ASSERT_EQ(src->patches.size(), 1u);
  // "what" is gone, while "Global" keeps its capital: the mode is checked without regard to case
  // but not rewritten.
  EXPECT_EQ(src->patches[0], nlohmann::json::parse(R"({"mixed-port":7891,"tun":{"device":"utun"},"mode":"Global"})"));
  EXPECT_EQ(Do("PATCH", "/configs", "{}").status, 204);
  // An empty object still reaches the source, as an empty patch.
  EXPECT_EQ(src->patches.back(), nlohmann::json::object());
  // In order: a string for a number, a number for a bool, an unknown mode, a number inside a
  // string list, an array as body, and text that is not JSON.
  for (auto bad : {R"({"port":"80"})", R"({"allow-lan":1})", R"({"mode":"fast"})", R"({"lan-allowed-ips":[1]})",
                   R"([1,2])", "nope"}) {
    auto before = src->patches.size();
    r = Do("PATCH", "/configs", bad);
    EXPECT_EQ(r.status, 400) << bad;
    // The count must not move: nothing of a refused patch may reach the source.
    EXPECT_EQ(src->patches.size(), before) << bad;
  }
}

TEST_F(ResourcesTest, GeoUpdateFailureIsLoggedAndAnswered500) {
  EXPECT_EQ(Do("POST", "/configs/geo").status, 204);
  EXPECT_EQ(Do("POST", "/upgrade/geo").status, 204);
  // Both addresses lead to the same update, so two requests count as two.
  EXPECT_EQ(src->geoUpdates, 2);
  src->geoResult = Fail("updater is busy");
  auto r = Do("POST", "/configs/geo");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"updater is busy\"}\n");
}

TEST_F(ResourcesTest, RulesListAndDisable) {
  auto plain = std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "example.com", "DIRECT");
  auto geo = std::make_shared<FakeRule>(constant::RuleType::GeoIP, "CN", "proxy");
  // Only a wrapped rule can be disabled, and only it gets an "extra" object in the list.
  auto wrapped = rules::wrapper::NewRuleWrapper(std::make_shared<FakeRule>(constant::RuleType::GeoSite, "ads", "REJECT"));
  src->rules = {plain, geo, wrapped};
  auto r = Do("GET", "/rules");
  EXPECT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body)["rules"];
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0], nlohmann::json::parse(
                      R"({"index":0,"type":"DomainSuffix","payload":"example.com","proxy":"DIRECT","size":-1})"));
  EXPECT_EQ(j[1]["size"], 42);
  EXPECT_FALSE(j[1].contains("extra"));
  EXPECT_EQ(j[2]["size"], 42);
  EXPECT_EQ(j[2]["extra"]["disabled"], false);
  // A rule that has not been hit reports the year 1 timestamp.
  EXPECT_EQ(j[2]["extra"]["hitAt"], "0001-01-01T00:00:00Z");

  // Index 0 is a rule without a wrapper, and 99999 and -1 are out of range. All three are skipped
  // without an error, and index 2 is still applied.
  EXPECT_EQ(Do("PATCH", "/rules/disable", R"({"2":true,"0":true,"99999":true,"-1":false})").status, 204);
  EXPECT_TRUE(wrapped->IsDisabled());
  EXPECT_EQ(Do("PATCH", "/rules/disable", R"({"2":false})").status, 204);
  EXPECT_FALSE(wrapped->IsDisabled());
  // Skipping covers only well-formed entries: a key that is not a number or a value that is not a
  // bool makes the whole body invalid.
  EXPECT_EQ(Do("PATCH", "/rules/disable", R"({"x":true})").status, 400);
  EXPECT_EQ(Do("PATCH", "/rules/disable", R"({"2":"yes"})").status, 400);
}

TEST_F(ResourcesTest, CacheFlushes) {
  EXPECT_EQ(Do("POST", "/cache/fakeip/flush").status, 204);
  // Without a pool the request succeeds but the source is not asked to flush.
  EXPECT_EQ(src->fakeipFlushes, 0);
  src->fakeip = true;
  EXPECT_EQ(Do("POST", "/cache/fakeip/flush").status, 204);
  // Has an effect only because the pool was switched on above; otherwise the handler would not
  // call the flush.
  src->fakeipResult = Fail("pool is closed");
  auto r = Do("POST", "/cache/fakeip/flush");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"pool is closed\"}\n");
  EXPECT_EQ(Do("POST", "/cache/dns/flush").status, 204);
  EXPECT_EQ(src->dnsFlushes, 1);
}

TEST_F(ResourcesTest, StorageRoundTripAndLimits) {
  auto r = Do("GET", "/storage/a");
  EXPECT_EQ(r.status, 200);
  // An unknown key is not a 404: it reads as JSON null with status 200.
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(Do("PUT", "/storage/a%2Fb+c", R"({"theme":"dark"})").status, 204);
  // The key is percent-decoded after routing, so %2F becomes a slash inside one key, and the plus
  // sign stays a plus and not a space.
  EXPECT_EQ(src->storage.count("a/b+c"), 1u);
  EXPECT_EQ(Do("GET", "/storage/a%2Fb+c").body, R"({"theme":"dark"})");
  EXPECT_EQ(Do("DELETE", "/storage/a%2Fb+c").status, 204);
  EXPECT_EQ(Do("GET", "/storage/a%2Fb+c").body, "null");
  // Deleting a key that was never stored succeeds.
  EXPECT_EQ(Do("DELETE", "/storage/never").status, 204);

  // Validity is checked before size: a broken object is 400 whatever its size.
  std::string big_bad = "{\"k\":\"" + std::string(2 << 20, 'x') + "\"";
  EXPECT_EQ(Do("PUT", "/storage/a", big_bad).status, 400);
  // Two quotes and 1048574 letters make exactly 1048576 bytes, the largest value accepted. The
  // next body is two bytes longer and gets 413.
  std::string exact = "\"" + std::string((1 << 20) - 2, 'x') + "\"";
  EXPECT_EQ(Do("PUT", "/storage/a", exact).status, 204);
  r = Do("PUT", "/storage/a", "\"" + std::string(1 << 20, 'x') + "\"");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"message\":\"payload exceeds 1MB limit\"}\n");
}

TEST_F(ResourcesTest, MaintenanceEndpoints) {
  // These two are refused with 403, unlike the UI upgrade below, which is passed to the source.
  for (auto path : {"/restart", "/upgrade"}) {
    auto r = Do("POST", path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "{\"message\":\"Not supported\"}\n");
  }
  auto r = Do("POST", "/upgrade/ui");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  src->uiResult = Fail("download failed: 404");
  r = Do("POST", "/upgrade/ui");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"download failed: 404\"}\n");
}

}  // namespace
}  // namespace bk::hub::route
