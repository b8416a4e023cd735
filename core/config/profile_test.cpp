/*
 * Runs the profile readers on inline text and on real files in a temporary directory, and checks
 * what reaches the raw record. Text goes straight to parseProfile or decodeScriptedConfig; the
 * file cases hand a path to readProfile, readFile, readScriptedOnce, loadPatchedConfig or
 * handleGetConfig. The scripted-file cases also look at the directory afterwards, because deleting
 * the file, or leaving it alone, is part of the result. The age case drives external tools through
 * the shell and skips itself when they are absent.
 */
#include "core/config/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace bk::core::config {
namespace {

namespace fs = std::filesystem;
using structure::Value;

// Owns a fresh directory for the length of one test. mkdtemp rewrites the XXXXXX in its argument,
// so the template must be a writable array, and path_ copies the result before that array goes out
// of scope. The destructor also runs after a failed ASSERT, which merely returns from the test
// body.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/bk-profile-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Covers flow and block style, bare and quoted. Left bare, 1e10 would read as a number and lose
// its spelling, so the kind is checked as well as the text.
TEST(ParseProfile, QuotesBareShortIds) {
  const char* yaml = R"(
proxies:
  - {name: a, type: vless, server: x, port: 1, reality-opts: {short-id: 0123abcd}}
  - name: b
    reality-opts:
      short-id: 1e10
  - {name: c, reality-opts: {short-id: '0123'}}
  - {name: d, reality-opts: {short-id: "00ff", public-key: k}}
)";
  auto raw = parseProfile(yaml, "");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  ASSERT_EQ(raw->proxies.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& p : raw->proxies) {
    const Value* sid = p.Find("reality-opts")->Find("short-id");
    ASSERT_TRUE(sid && sid->IsString());
    ids.push_back(sid->AsString());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"0123abcd", "1e10", "0123", "00ff"}));
}

// Both rule keys are given with different targets to show which one is taken; alone, "rule" still
// fills rules. 7890.0 is whole and becomes the integer 7890, 1.5 has a fraction and stays a real,
// and 9007199254740992.0 is exactly 2^53, just outside the range that is converted.
TEST(ScriptedConfig, RulesWinAndNumbersBecomeIntegers) {
  auto raw = decodeScriptedConfig(R"({
    "mixed-port": 7890,
    "rule": ["MATCH,REJECT"],
    "rules": ["MATCH,DIRECT"],
    "proxies": [{"name": "a", "type": "socks5", "port": 7890.0, "ratio": 1.5, "big": 9007199254740992.0}]
  })");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_EQ(raw->mixed_port, 7890);
  EXPECT_EQ(raw->rules, std::vector<std::string>{"MATCH,DIRECT"});
  const auto& p = raw->proxies.at(0);
  EXPECT_EQ(p.Find("port")->kind(), Value::Kind::kInt);
  EXPECT_EQ(p.Find("port")->AsInt(), 7890);
  EXPECT_EQ(p.Find("ratio")->kind(), Value::Kind::kFloat);
  EXPECT_EQ(p.Find("big")->kind(), Value::Kind::kFloat);

  auto only_rule = decodeScriptedConfig(R"({"rule": ["MATCH,REJECT"]})");
  ASSERT_TRUE(only_rule.has_value());
  EXPECT_EQ(only_rule->rules, std::vector<std::string>{"MATCH,REJECT"});

  auto yaml = decodeScriptedConfig("mixed-port: 1234\nrules: [\"MATCH,DIRECT\"]\n");
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(yaml->mixed_port, 1234);
}

TEST(ScriptedConfig, UsedOnceAndDeletedAlsoWhenDecodingFails) {
  TempDir dir;
  std::string good = dir.Write("script.json", R"({"mixed-port": 7000})");
  SetupParams params;
  params.scripted_config = good;
  auto ok = loadPatchedConfig(params);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->raw.mixed_port, 7000);
  EXPECT_FALSE(fs::exists(good));

  // The unclosed bracket is an error in JSON and in YAML alike, so reading succeeds and decoding
  // fails. The file must be gone all the same, so its deletion cannot depend on a successful
  // decode.
  std::string bad = dir.Write("bad.json", "mixed-port: [unclosed");
  params.scripted_config = bad;
  EXPECT_FALSE(loadPatchedConfig(params).has_value());
  EXPECT_FALSE(fs::exists(bad));
}

TEST(ScriptedConfig, LinksAndOtherFilesAreNeitherReadNorDeleted) {
  TempDir dir;
  std::string target = dir.Write("precious.yaml", "mixed-port: 1\n");
  std::string link = dir.path() + "/link.json";
  fs::create_symlink(target, link);
  auto r = readScriptedOnce(link);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(link));

  // A blocking read-only open of a FIFO waits for a writer. None exists here, so the reader has to
  // come back by itself and refuse the file by its type.
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = readScriptedOnce(fifo);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("not a regular file"), std::string::npos);
  EXPECT_TRUE(fs::exists(fifo));

  EXPECT_FALSE(readScriptedOnce(dir.path() + "/missing").has_value());
}

TEST(ReadFile, RefusesDirectoriesAndReportsMissingFiles) {
  TempDir dir;
  auto d = readFile(dir.path());
  ASSERT_FALSE(d.has_value());
  auto m = readFile(dir.path() + "/none.yaml");
  ASSERT_FALSE(m.has_value());
  // The whole message is compared, so its wording and the path in it are fixed by this test.
  EXPECT_EQ(m.error().Message(), "open " + dir.path() + "/none.yaml: no such file or directory");
}

TEST(GetConfig, SnippetHasFourKeysWithDisabledGroupsApplied) {
  TempDir dir;
  std::string path = dir.Write("p.yaml", R"(
mixed-port: 7890
proxy-groups:
  - {name: A, type: select, proxies: [DIRECT]}
  - {name: B, type: select, proxies: [DIRECT]}
rules: ["MATCH,A"]
rule-providers:
  r: {type: file, path: ./r.yaml, behavior: domain}
sub-rules:
  s: ["MATCH,DIRECT"]
)");
  GetConfigParams params;
  params.path = path;
  params.snippet = true;
  // B is removed by name while A stays, so the array checked below shrinks from two groups to one.
  // mixed-port is in the profile but is not among the four snippet keys.
  params.disabled_groups = {"B"};
  auto out = handleGetConfig(params);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto j = nlohmann::json::parse(*out);
  EXPECT_EQ(j.size(), 4u);
  ASSERT_EQ(j["proxy-groups"].size(), 1u);
  EXPECT_EQ(j["proxy-groups"][0]["name"], "A");
  EXPECT_EQ(j["rules"][0], "MATCH,A");
  EXPECT_EQ(j["rule-providers"]["r"]["type"], "file");
  EXPECT_EQ(j["sub-rules"]["s"][0], "MATCH,DIRECT");

  // The full view also carries settings the profile never mentions, such as mode and the dns
  // section, filled from the defaults.
  params.snippet = false;
  auto whole = handleGetConfig(params);
  ASSERT_TRUE(whole.has_value());
  auto w = nlohmann::json::parse(*whole);
  EXPECT_EQ(w["mixed-port"], 7890);
  EXPECT_EQ(w["mode"], "rule");
  EXPECT_FALSE(w.contains("port"));  // zero values are omitted
  EXPECT_EQ(w["dns"]["enhanced-mode"], "redir-host");
}

}  // namespace
}  // namespace bk::core::config

namespace bk::core::config {
namespace {

TEST(ParseProfile, AgeArmouredProfileNeedsItsKey) {
  if (std::system("command -v age >/dev/null && command -v age-keygen >/dev/null") != 0) {
    GTEST_SKIP() << "age is not installed";
  }
  TempDir dir;
  std::string key = dir.path() + "/key.txt";
  ASSERT_EQ(std::system(("age-keygen -o " + key + " 2>/dev/null").c_str()), 0);
  std::string plain = dir.Write("plain.yaml", "mixed-port: 7777\nrules: [\"MATCH,DIRECT\"]\n");
  std::string armoured = dir.path() + "/profile.age";
  ASSERT_EQ(std::system(("age -a -r $(age-keygen -y " + key + ") -o " + armoured + " " + plain).c_str()), 0);
  std::ifstream kin(key);
  std::string line, secret;
  // The key file holds comment lines beside the secret, so only the line with the key prefix is
  // kept.
  while (std::getline(kin, line)) {
    if (line.rfind("AGE-SECRET-KEY-", 0) == 0) secret = line;
  }
  ASSERT_FALSE(secret.empty());
  auto raw = readProfile(armoured, secret);
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_EQ(raw->mixed_port, 7777);
  // The identity list is emptied again: without the key the same file fails.
  auto without = readProfile(armoured, "");
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().Message().rfind("decrypt config error", 0), 0u) << without.error().Message();
}

}  // namespace
}  // namespace bk::core::config
