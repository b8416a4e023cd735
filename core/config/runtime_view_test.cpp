/*
 * Checks the runtime view as YAML text, from a profile written to disk through
 * handleGetRuntimeConfig to the emitted result. Most cases go through the View helper of the
 * fixture, with or without a patch; the last one calls the merge-key expansion directly. The
 * installed patch steps outlive a single test, so the fixture resets them on both sides.
 */
#include "core/config/runtime_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace bk::core::config {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and an empty set of patch steps. Clearing them in TearDown as
// well keeps a step installed by one test from acting on the next.
class RuntimeView : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPatchSteps({});
    char tmpl[] = "/tmp/bk-view-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    SetPatchSteps({});
    fs::remove_all(dir_);
  }
  // A null patch_json leaves the patch unset, whereas "{}" supplies one that is present but empty.
  // A failed call is recorded and yields an empty string, so the caller's own checks still run.
  std::string View(const std::string& yaml, const char* patch_json = nullptr) {
    std::string path = dir_ + "/p.yaml";
    std::ofstream(path) << yaml;
    SetupParams p;
    p.profile_path = path;
    if (patch_json) p.patch = *DecodePatchParams(nlohmann::json::parse(patch_json));
    auto out = handleGetRuntimeConfig(p);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
    return out ? *out : "";
  }
  std::string dir_;
};

// The merged keys appear where "<<" stood, between name and port. app-private-key survives because
// the record does not know it, while ss-config goes because the patched record no longer has it.
TEST_F(RuntimeView, KeepsTheFileFormWithoutCommentsAnchorsOrDefaults) {
  std::string view = View(R"(# my profile
app-private-key: kept   # unknown to the engine
base: &base {type: socks5, server: 127.0.0.1, udp: true}
proxies:
  - name: "quoted"
    <<: *base
    port: 1080
mixed-port: 7890
ss-config: "ss://removed"
)",
                          "{}");
  EXPECT_EQ(view, R"(app-private-key: kept
base:
  type: socks5
  server: 127.0.0.1
  udp: true
proxies:
  - name: quoted
    type: socks5
    server: 127.0.0.1
    udp: true
    port: 1080
mixed-port: 7890
)");
}

TEST_F(RuntimeView, ShowsWhatThePatchChangesAndForcedKeys) {
  std::string view = View("mixed-port: 7890\nrules:\n  - MATCH,DIRECT\n",
                          R"({"general": {"mixed-port": 7890, "log-level": "info", "allow-lan": true},
                              "override-rules": {"override": false, "rules": ["DOMAIN,a.com,REJECT"]}})");
  // mixed-port keeps its place from the file. The added keys follow in the order of the encoded
  // record, not that of the patch, which names log-level first.
  EXPECT_EQ(view, "mixed-port: 7890\nrules:\n  - DOMAIN,a.com,REJECT\n  - MATCH,DIRECT\n"
                  "allow-lan: true\nlog-level: info\n");
}

// The file has eleven groups and the view loses GLOBAL, so the lengths differ and items pair by
// name. Only G3 is changed; checking G4 and the URL of G9 shows that no neighbour was mixed up
// with another.
TEST_F(RuntimeView, GroupsMatchByNameWhenTheirNumberChanges) {
  std::string yaml = "proxy-groups:\n";
  for (int i = 0; i < 10; ++i) {
    yaml += "  - {name: G" + std::to_string(i) + ", type: select, proxies: [DIRECT], url: \"http://x/" +
            std::to_string(i) + "\"}\n";
  }
  yaml += "  - {name: GLOBAL, type: select, proxies: [DIRECT]}\n";
  PatchSteps steps;
  steps.proxy_groups = [](PatchContext& c) -> Status {
    c.raw.proxy_groups[3].Set("type", structure::Value("url-test"));
    return Ok();
  };
  SetPatchSteps(steps);
  std::string view = View(yaml, "{}");
  EXPECT_EQ(view.find("GLOBAL"), std::string::npos) << view;
  EXPECT_NE(view.find("  - name: G3\n    type: url-test\n"), std::string::npos) << view;
  EXPECT_NE(view.find("  - name: G4\n    type: select\n"), std::string::npos) << view;
  EXPECT_NE(view.find("url: http://x/9"), std::string::npos) << view;
}

// The wide characters must come out raw rather than as escapes. The password needs its quotes
// because a bare 0123 could be read back as a number.
TEST_F(RuntimeView, WideCharactersAndLookalikeTextsSurvive) {
  std::string view = View("proxies:\n  - {name: \"🚀 \xee\x80\x80 fast\", type: socks5, port: 1, password: '0123'}\n");
  EXPECT_NE(view.find("name: 🚀 \xee\x80\x80 fast"), std::string::npos) << view;
  EXPECT_NE(view.find("password: \"0123\""), std::string::npos) << view;
}

// The a written ahead of the merge key beats the merged 9, and b is 2 because the first source
// wins over the second. c comes from the second source, and d stays last.
TEST(MergeKeys, ExpandAtTheirPositionUnderABudget) {
  structure::Value v = structure::Value::MakeMap(
      {{"a", 1},
       {"<<", structure::Value::MakeList({structure::Value::MakeMap({{"b", 2}, {"a", 9}}),
                                          structure::Value::MakeMap({{"b", 3}, {"c", 4}})})},
       {"d", 5}});
  ASSERT_TRUE(expandMergeKeysInPlace(v).has_value());
  structure::Value want = structure::Value::MakeMap({{"a", 1}, {"b", 2}, {"c", 4}, {"d", 5}});
  EXPECT_EQ(v, want);
}

}  // namespace
}  // namespace bk::core::config
