// Interop with the age command-line tools: files they write we read, and
// files we write they read, armored and binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/component/age/age.h"
#include "engine/component/age/encrypt.h"
#include "engine/component/age/keys.h"

namespace bk::age {
namespace {

namespace fs = std::filesystem;

// Checks that age files and keys pass both ways between the engine's age code and the installed
// age and age-keygen programs. The fixture gives a test its own directory under /tmp and a shared
// 150000-byte plaintext, and the tests trade data with the tools through files there. KeygenPair
// supplies a key made by the tools, Run calls them, and Read and Write move whole files in binary
// mode. SetUp has to succeed before the helpers are used, since Path builds on the directory it
// creates.
class AgeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both tools must be present. Skipping here leaves dir_ empty and the test body unrun, but
    // TearDown still runs.
    if (system("command -v age >/dev/null && command -v age-keygen >/dev/null") != 0) {
      GTEST_SKIP() << "age tools not installed";
    }
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/age_interop_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // age encrypts in chunks of 64 KiB, so 150000 bytes make two full chunks of 65536 and a last
    // one of 18928, which exercises the chunk boundaries as well as the final short chunk.
    plaintext_.resize(150000);
    // 13 is odd, so the pattern runs through all 256 byte values before it repeats: 7, 20, 33 and
    // so on. Zero bytes and newlines are among them, so a text-mode or C-string slip would show
    // up.
    for (size_t i = 0; i < plaintext_.size(); ++i) plaintext_[i] = static_cast<char>(i * 13 + 7);
  }
  void TearDown() override {
    // An empty dir_ means SetUp skipped or failed before making the directory, and there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary);
    // The stream closes when the function returns, so a command run afterwards sees the complete
    // file.
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // Runs a shell command with a time bound; true on exit status 0.
  static bool Run(const std::string& cmd) { return system(("timeout 30 " + cmd).c_str()) == 0; }

  // A key made by age-keygen: the secret-key text and its public key.
  std::pair<std::string, std::string> KeygenPair() {
    // EXPECT and not ASSERT, because ASSERT macros need a function that returns void.
    EXPECT_TRUE(Run("age-keygen -o " + Path("key.txt") + " 2>/dev/null"));
    std::string text = Read(Path("key.txt"));
    auto pub_at = text.find("# public key: ");
    EXPECT_NE(pub_at, std::string::npos);
    // The label "# public key: " is 14 characters long, so the key starts at pub_at + 14 and runs
    // to the end of that line. With the label at 40 and the newline at 116, the length is 116 - 40
    // - 14 = 62.
    std::string pub = text.substr(pub_at + 14, text.find('\n', pub_at) - pub_at - 14);
    // The first member is the whole key file, comment lines included, so the identity parsers
    // under test have to cope with those lines too.
    return {text, pub};
  }

  fs::path dir_;
  std::string plaintext_;
};

TEST_F(AgeInterop, TheyEncryptWeDecrypt) {
  auto [secret_text, pub] = KeygenPair();
  Write(Path("plain"), plaintext_);

  ASSERT_TRUE(Run("age -e -a -r " + pub + " -o " + Path("armored.age") + " " + Path("plain")));
  auto armored = DecryptBytes(Read(Path("armored.age")), std::vector<std::string>{secret_text});
  ASSERT_TRUE(armored) << armored.error().Message();
  EXPECT_EQ(*armored, plaintext_);

  ASSERT_TRUE(Run("age -e -r " + pub + " -o " + Path("binary.age") + " " + Path("plain")));
  auto ids = parseIdentities(secret_text);
  ASSERT_TRUE(ids);
  // Binary input goes to Decrypt with parsed identities, while DecryptBytes above takes the
  // armored text and the key text directly.
  auto binary = Decrypt(Read(Path("binary.age")), *ids);
  ASSERT_TRUE(binary) << binary.error().Message();
  EXPECT_EQ(*binary, plaintext_);
  // The binary form is never taken for encrypted data by DecryptBytes.
  auto passthrough = DecryptBytes(Read(Path("binary.age")), std::vector<std::string>{secret_text});
  ASSERT_TRUE(passthrough);
  EXPECT_EQ(*passthrough, Read(Path("binary.age")));
}

TEST_F(AgeInterop, WeEncryptTheyDecrypt) {
  auto [secret_text, pub] = KeygenPair();
  auto armored = EncryptBytes(plaintext_, std::vector<std::string>{pub});
  ASSERT_TRUE(armored) << armored.error().Message();
  Write(Path("armored.age"), *armored);
  // No armor flag is needed here: age recognises the armored form by itself when decrypting.
  ASSERT_TRUE(Run("age -d -i " + Path("key.txt") + " -o " + Path("out1") + " " + Path("armored.age")));
  EXPECT_EQ(Read(Path("out1")), plaintext_);

  auto recipients = parseRecipients(pub);
  ASSERT_TRUE(recipients);
  auto binary = Encrypt(*recipients, plaintext_);
  ASSERT_TRUE(binary);
  Write(Path("binary.age"), *binary);
  ASSERT_TRUE(Run("age -d -i " + Path("key.txt") + " -o " + Path("out2") + " " + Path("binary.age")));
  EXPECT_EQ(Read(Path("out2")), plaintext_);
}

// Keys we generate are keys to age, and both sides derive the same public key.
TEST_F(AgeInterop, OurKeysWorkWithTheirTools) {
  auto kp = GenX25519KeyPair();
  ASSERT_TRUE(kp);
  Write(Path("ours.txt"), kp->secret_key + "\n");
  // With -y, age-keygen reads a secret key and writes the public key derived from it, followed by
  // a newline.
  ASSERT_TRUE(Run("age-keygen -y -o " + Path("ours.pub") + " " + Path("ours.txt")));
  std::string their_pub = Read(Path("ours.pub"));
  EXPECT_EQ(their_pub, kp->public_key + "\n");

  auto [their_secret, pub] = KeygenPair();
  // The reverse direction: the complete key file made by age-keygen must yield exactly one public
  // key, the one its comment line names.
  auto ours = ToPublicKeys(std::vector<std::string>{their_secret});
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, std::vector<std::string>{pub});

  Write(Path("plain"), "short");
  ASSERT_TRUE(Run("age -e -a -r " + kp->public_key + " -o " + Path("x.age") + " " + Path("plain")));
  auto dec = DecryptBytes(Read(Path("x.age")), std::vector<std::string>{kp->secret_key});
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(*dec, "short");
}

}  // namespace
}  // namespace bk::age
