// The age text tool against Debian's age: what "ageCrypt" encrypts, age
// decrypts, and what age encrypts (armoured), "ageCrypt" decrypts.
#include "core/age_actions.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>

namespace bk::core {
namespace {

using support::slurp;
using support::spit;

namespace asio = boost::asio;
using support::RunChecked;
using support::TempDir;

nlohmann::json ageCrypt(const nlohmann::json& params) {
  asio::io_context io;
  std::string out;
  asio::co_spawn(io, HandleAgeCrypt(params.dump()), [&](std::exception_ptr e, std::string s) {
    if (e) std::rethrow_exception(e);
    out = std::move(s);
  });
  io.run();
  auto j = nlohmann::json::parse(out);
  EXPECT_TRUE(j.contains("data") && j.contains("error")) << out;
  return j;
}

class AgeCryptWithAge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/age", X_OK) != 0 || ::access("/usr/bin/age-keygen", X_OK) != 0) {
      GTEST_SKIP() << "Debian's age is not installed";
    }
    dir_ = TempDir::Create("agecrypt").value();
    for (const char* name : {"k1", "k2"}) {
      ASSERT_TRUE(RunChecked({"age-keygen", "-o", dir_->Sub(name)}));
      std::string file = slurp(dir_->Sub(name));
      auto at = file.find("# public key: ");
      ASSERT_NE(at, std::string::npos) << file;
      auto end = file.find('\n', at);
      pub_.push_back(file.substr(at + 14, end - at - 14));
      secretFile_.push_back(file);
    }
  }
  std::unique_ptr<TempDir> dir_;
  std::vector<std::string> pub_, secretFile_;
};

TEST_F(AgeCryptWithAge, OurArmourDecryptsWithAge) {
  const std::string plain = "mixed-port: 7890\n<&> \xC3\xA9\n  trailing space ";
  // Two recipients in one key text, one per line; blank keys are ignored.
  auto r = ageCrypt({{"mode", "encrypt"}, {"data", plain}, {"keys", {pub_[0] + "\n" + pub_[1], "  ", ""}}});
  ASSERT_EQ(r["error"], "");
  std::string armoured = r["data"];
  ASSERT_EQ(armoured.rfind("-----BEGIN AGE ENCRYPTED FILE-----", 0), 0u) << armoured;
  spit(dir_->Sub("msg.age"), armoured);
  for (const char* key : {"k1", "k2"}) {
    auto out = RunChecked({"age", "-d", "-i", dir_->Sub(key), "-o", dir_->Sub("out.txt"), dir_->Sub("msg.age")});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(slurp(dir_->Sub("out.txt")), plain) << key;
  }
}

TEST_F(AgeCryptWithAge, AgeArmourDecryptsHere) {
  const std::string plain = "rules:\n  - MATCH,DIRECT\n";
  spit(dir_->Sub("in.txt"), plain);
  ASSERT_TRUE(RunChecked({"age", "-a", "-r", pub_[1], "-o", dir_->Sub("in.age"), dir_->Sub("in.txt")}));
  std::string armoured = slurp(dir_->Sub("in.age"));
  // The whole key file of age-keygen, comments included; white space
  // around the armour is trimmed.
  auto r = ageCrypt({{"mode", "decrypt"}, {"data", "\n  " + armoured + "\n\n"}, {"keys", {secretFile_[1]}}});
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["data"], plain);
  // The wrong identity: age's own failure text, no data.
  auto wrong = ageCrypt({{"mode", "decrypt"}, {"data", armoured}, {"keys", {secretFile_[0]}}});
  EXPECT_EQ(wrong["data"], "");
  EXPECT_NE(wrong["error"], "");
}

TEST(AgeCrypt, ModesAndBadInput) {
  // Any mode but "encrypt" decrypts, and plain text is not age.
  auto r = ageCrypt({{"mode", "Encrypt"}, {"data", "hello"}, {"keys", nlohmann::json::array()}});
  EXPECT_EQ(r["error"], "not age encrypted");
  EXPECT_EQ(r["data"], "");
  // No usable recipient: the library's error.
  auto none = ageCrypt({{"mode", "encrypt"}, {"data", "hello"}, {"keys", {" ", "\n"}}});
  EXPECT_NE(none["error"], "");
  EXPECT_EQ(none["data"], "");
  auto bad = ageCrypt({{"mode", "encrypt"}, {"data", "hello"}, {"keys", {"age1notakey"}}});
  EXPECT_NE(bad["error"], "");
  // Undecodable data: everything empty, so it decrypts nothing.
  asio::io_context io;
  std::string out;
  asio::co_spawn(io, HandleAgeCrypt("not json"), [&](std::exception_ptr, std::string s) { out = s; });
  io.run();
  EXPECT_EQ(nlohmann::json::parse(out)["error"], "not age encrypted");
}

}  // namespace
}  // namespace bk::core
