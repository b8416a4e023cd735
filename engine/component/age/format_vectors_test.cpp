// The published age format vectors: every file is decrypted with the
// identities it names and must succeed with the right plaintext or fail.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/common/crypto/hkdf.h"
#include "engine/component/age/armor.h"
#include "engine/component/age/encrypt.h"
#include "engine/component/age/keys.h"

namespace bk::age {
namespace {

std::string Dir() { return std::string(BK_SOURCE_DIR) + "/../shared/testdata/age"; }

// Unpacks a zlib stream through a fixed buffer. What avail_out still shows after a call is the
// unused part, so only the bytes written are appended; the loop runs while inflate() returns Z_OK.
std::string Inflate(std::string_view in) {
  std::string out;
  z_stream zs{};
  inflateInit(&zs);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

std::string Hex(crypto::ByteView b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Tells payload errors from header errors by exact message, so these texts must change together
// with the code that reports them. "failed to read nonce: unexpected EOF" is not equal to
// "unexpected EOF" and therefore counts as a header error.
bool IsPayloadError(const std::string& m) {
  return m == "failed to decrypt and authenticate payload chunk" || m == "unexpected EOF" ||
         m == "last chunk is empty" || m == "trailing data after end of encrypted file";
}

// One test vector: expect names the outcome and payload_hash is the hex SHA-256 of the plaintext.
// The armored flag depends on the value "yes", while passphrase is set by the mere presence of its
// key.
struct Vector {
  std::string name;
  std::string expect;
  std::string payload_hash;
  std::vector<std::string> identities;
  bool armored = false;
  bool passphrase = false;
  std::string file;
};

Vector Load(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  Vector v;
  v.name = p.filename().string();
  // Only the first blank line splits the vector, so blank lines inside the age file itself stay
  // untouched.
  size_t split = all.find("\n\n");
  std::istringstream head(all.substr(0, split));
  std::string line, compressed;
  while (std::getline(head, line)) {
    auto colon = line.find(": ");
    // Skips the two characters of ": " to reach the value.
    std::string k = line.substr(0, colon), val = line.substr(colon + 2);
    if (k == "expect") v.expect = val;
    if (k == "payload") v.payload_hash = val;
    // This key may repeat, and each one adds an identity; for the other text keys the last value
    // wins.
    if (k == "identity") v.identities.push_back(val);
    if (k == "armored") v.armored = val == "yes";
    if (k == "passphrase") v.passphrase = true;
    if (k == "compressed") compressed = val;
  }
  v.file = all.substr(split + 2);
  if (compressed == "zlib") v.file = Inflate(v.file);
  return v;
}

TEST(AgeFormatVectors, AllOutcomesMatch) {
  int run = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    Vector v = Load(entry.path());
    // Skipped before the counter goes up, so the minimum at the end counts only vectors that were
    // really tried.
    if (v.passphrase) continue;  // passphrase recipients are not supported
    SCOPED_TRACE(v.name);
    ++run;
    std::vector<IdentityPtr> ids;
    for (const auto& text : v.identities) {
      auto parsed = parseIdentities(text);
      ASSERT_TRUE(parsed) << parsed.error().Message();
      // One identity text may parse into several identities, and all of them go to Decrypt() in
      // order.
      ids.insert(ids.end(), parsed->begin(), parsed->end());
    }
    std::string file = v.file;
    bool armor_failed = false;
    if (v.armored) {
      auto d = ArmorDecode(file);
      if (!d) {
        armor_failed = true;
      } else {
        file = *d;
      }
    }
    if (armor_failed) {
      // Without decoded armor there is no binary file to decrypt, so the vector ends here and must
      // have expected this.
      EXPECT_EQ(v.expect, "armor failure");
      continue;
    }
    auto r = Decrypt(file, ids);
    if (v.expect == "success") {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Hex(crypto::Sha256(crypto::AsBytes(*r))), v.payload_hash);
    } else {
      EXPECT_FALSE(r) << "expected " << v.expect;
      if (!r && v.expect == "no match") {
        // Decrypt() uses this wording only when exactly one identity was tried; with several the
        // message differs.
        EXPECT_NE(r.error().Message().find("did not match any of the recipients"), std::string::npos)
            << r.error().Message();
      }
      if (!r && (v.expect == "payload failure" || v.expect == "header failure")) {
        // The failure must come from the part of the file the vector names.
        EXPECT_EQ(IsPayloadError(r.error().Message()), v.expect == "payload failure") << r.error().Message();
        EXPECT_EQ(r.error().Message().find("did not match"), std::string::npos);
      }
      if (!r && v.expect == "HMAC failure") {
        EXPECT_EQ(r.error().Message(), "bad header MAC");
      }
    }
  }
  // Keeps the test from passing when the directory holds few or no vectors, as the loop alone
  // would then check almost nothing.
  EXPECT_GT(run, 90);
}

}  // namespace
}  // namespace bk::age
