/*
 * Tests the import steps alone and then together. The plain tests hand text to one step and
 * compare what comes back, without touching a file. The ProfileImport fixture points the engine
 * home and TMPDIR at new temporary directories, the two roots the path check accepts, and its
 * import() helper writes the source bytes, fills in a default output and runs handleImportProfile
 * to its end. Those tests then compare the answer, the bytes stored and often the listing of the
 * profile directory, where a leftover temporary file would show.
 */
#include "core/profile_import.h"

#include "engine/component/age/age.h"
#include "engine/config/test_fakes.h"
#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"
#include "tests/support/await_sync.h"
#include "tests/support/file_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <fstream>

namespace bk::core {
namespace {

using support::AwaitSync;
using support::slurp;
using support::spit;

namespace asio = boost::asio;
using support::TempDir;

// windowBits: 15 zlib, -15 raw deflate, 31 gzip.
std::string compress(std::string_view in, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for a single deflate call with Z_FINISH, which is why
  // the one call below may be required to return Z_STREAM_END. The buffer is cut to total_out
  // afterwards.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = in.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// This text has to stay acceptable to a full engine parse, not just to the shape check: the
// validation test expects it to import with validate set.
const std::string kProfile = "mixed-port: 7890\nmode: rule\nrules:\n  - MATCH,DIRECT\n";

// Encodings are hints here, not commands: gzip is recognised without being named, and data that
// cannot be decoded comes back byte for byte. When gzip and deflate are both named, zlib data with
// no gzip layer around it is expected unchanged, while gzip around zlib is peeled down to the
// plain text.
TEST(ProfileDecompress, Table) {
  const std::string plain = kProfile;
  const std::string gz = compress(plain, 31);
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> encodings;
    std::string want;
  } cases[] = {
      {"gzip named, plain data", plain, {"GZIP"}, plain},
      {"gzip by magic only", gz, {}, plain},
      {"double gzip, no encodings", compress(gz, 31), {}, plain},
      {"zlib under deflate", compress(plain, 15), {"deflate"}, plain},
      {"raw deflate under deflate", compress(plain, -15), {"x-Deflate"}, plain},
      {"gzip and deflate named, only deflated", compress(plain, 15), {"gzip", "deflate"}, compress(plain, 15)},
      {"gzip then deflate layers", compress(compress(plain, 15), 31), {"gzip, deflate"}, plain},
      {"broken gzip keeps the bytes", gz.substr(0, gz.size() / 2), {}, gz.substr(0, gz.size() / 2)},
      {"trailing data after a member is ignored", gz + "junk", {}, plain},
  };
  for (const auto& c : cases) EXPECT_EQ(decompressProfile(c.input, c.encodings), c.want) << c.name;
}

TEST(ProfileDecompress, BombIsRefused) {
  // The limit is 64 << 20, or 67108864 bytes, so this input unpacks to exactly one byte too many.
  std::string zeros(kMaxDecompressedProfile + 1, '\0');
  std::string bomb = compress(zeros, 31);
  zeros.clear();
  auto r = gunzipProfile(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "decompressed profile exceeds maximum size");
  // The same refusal inside decompressProfile hands back the compressed input, never a truncated
  // text.
  EXPECT_EQ(decompressProfile(bomb, {"gzip"}), bomb);
  // Exactly at the limit is fine.
  std::string limit(kMaxDecompressedProfile, 'a');
  auto ok = gunzipProfile(compress(limit, 31));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kMaxDecompressedProfile);
}

// Each tab in the leading white space of a line becomes two spaces and the spaces around it stay,
// so " \t " gives 1 + 2 + 1 = 4. A tab after the key is left alone. A carriage return and U+2028
// (E2 80 A8) start a new line just as a line feed does.
TEST(ProfileRepairs, Tabs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a:\n\tb: 1\n", "a:\n  b: 1\n"},
      {"a:\n \t c: 1\n", "a:\n    c: 1\n"},
      {"key:\tvalue\n", "key:\tvalue\n"},
      {"a:\xE2\x80\xA8\tb: 1", "a:\xE2\x80\xA8  b: 1"},
      {"\tx: 1\r\tb: 2", "  x: 1\r  b: 2"},
      {"no tabs\n", "no tabs\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(patchYamlTabs(c.in), c.want) << c.in;
}

// The key matches in any letter case and a true value matches with or without quotes. Just the
// value is replaced, by a bare false, so spacing and a trailing comment survive. A longer key that
// merely ends in the same words is not touched, and a no-break space (C2 A0) counts as
// indentation.
TEST(ProfileRepairs, GeodataMode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GeoData-Mode  :  'TRUE'\nmode: rule\n", "GeoData-Mode  :  false\nmode: rule\n"},
      {"geodata-mode: true # use dat files\n", "geodata-mode: false # use dat files\n"},
      {"geodata-mode: false\n", "geodata-mode: false\n"},
      {"a: 1\n  geodata-mode: \"True\"\n", "a: 1\n  geodata-mode: false\n"},
      {"x-geodata-mode: true\n", "x-geodata-mode: true\n"},
      {"\xC2\xA0geodata-mode:true", "\xC2\xA0geodata-mode:false"},
  };
  for (const auto& c : cases) EXPECT_EQ(patchGeodataMode(c.in), c.want) << c.in;
  // The answer is a length in bytes, not characters: U+3000 takes three bytes in UTF-8. Zero means
  // there is no white space at that position.
  EXPECT_EQ(jsWhitespaceSize("\xE3\x80\x80", 0), 3u);
  EXPECT_EQ(jsWhitespaceSize("\xE2\x80\x8B", 0), 0u);  // zero-width space is not white space
}

// The 1e5 case shows why quoting matters: left bare, a YAML reader may take it for the number
// 100000 and lose the text. A value with letters beyond f, such as 12abxyz, is not hexadecimal and
// stays as it is.
TEST(ProfileRepairs, ShortIdsAndUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"short-id: 0123abcd\n", "short-id: \"0123abcd\"\n"},
      {"{short-id: 12ab}", "{short-id: \"12ab\"}"},
      {"short-id: 12 # c", "short-id: \"12\" # c"},
      {"short-id: \"12ab\"", "short-id: \"12ab\""},
      {"short-id: 12abxyz", "short-id: 12abxyz"},
      {"short-id: 1e5", "short-id: \"1e5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteHexShortIds(c.in), c.want) << c.in;
  EXPECT_EQ(replaceInvalidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literals are split because b is a hexadecimal digit and would otherwise be read as part of
  // the \xFF escape. The lone C3 at the end opens a two-byte sequence that never finishes, and it
  // too becomes one U+FFFD.
  EXPECT_EQ(replaceInvalidUTF8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// The shape check is deliberately weaker than a parse: the text with an unclosed bracket passes
// because it still has keys, whereas prose fails and "{}" counts as empty.
TEST(ProfileShape, Table) {
  EXPECT_EQ(validateProfileShape("  \n"), "profile content is empty");
  EXPECT_EQ(validateProfileShape("{}"), "profile content is empty");
  EXPECT_EQ(validateProfileShape(kProfile), "");
  EXPECT_EQ(validateProfileShape("key: [unclosed\nother: {"), "");
  EXPECT_EQ(validateProfileShape("just some prose, nothing more"),
            "profile content does not look like a YAML configuration");
}

class ProfileImport : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = TempDir::Create("import-home").value();
    tmp_ = TempDir::Create("import-tmp").value();
    // The home directory is state of the whole process, so the former value is saved before it is
    // replaced. Without the restore in TearDown, later tests would inherit this fixture's home.
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(home_->str());
    ::setenv("TMPDIR", tmp_->str().c_str(), 1);
    config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
  }
  void TearDown() override {
    constant::SetHomeDir(oldHome_);
    ::unsetenv("TMPDIR");
  }
  // Takes the parameters by value, so a test can reuse one set over several imports: source is
  // overwritten here on the copy, and output is filled in only when the test left it empty.
  std::string import(const std::string& source, std::string_view bytes, ImportProfileParams p = {}) {
    spit(source, bytes);
    p.source = source;
    if (p.output.empty()) p.output = home_->Sub("profiles/p.yaml");
    return AwaitSync(handleImportProfile(p));
  }
  // Only the output is left beside it: no temporary file.
  std::vector<std::string> profileDir() {
    std::vector<std::string> names;
    // directory_iterator throws if the directory does not exist, so an import must have created it
    // first. Its order is unspecified, hence the sort before comparing.
    for (auto& e : std::filesystem::directory_iterator(home_->Sub("profiles"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::unique_ptr<TempDir> home_, tmp_;
  std::string oldHome_;
};

TEST_F(ProfileImport, PathChecks) {
  auto roots = importPathRoots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1], tmp_->str());
  EXPECT_TRUE(checkImportPath(home_->str(), roots));
  // Parents that do not exist yet are accepted, since an import may have to create them.
  EXPECT_TRUE(checkImportPath(home_->Sub("missing/dir/p.yaml"), roots));
  EXPECT_TRUE(checkImportPath(tmp_->Sub("dl"), roots));
  // The path begins with the home directory as text but climbs out of it, so a comparison of
  // prefixes would not be enough. The message quotes the path as it was given.
  auto climb = checkImportPath(home_->Sub("../../etc/passwd"), roots);
  ASSERT_FALSE(climb);
  EXPECT_EQ(climb.error().Message(), "path " + home_->Sub("../../etc/passwd") + " is outside the allowed directories");
  // The link itself lies inside home while its target does not, so the decision must follow the
  // target.
  ASSERT_EQ(::symlink("/etc/passwd", home_->Sub("link").c_str()), 0);
  EXPECT_FALSE(checkImportPath(home_->Sub("link"), roots));
  // A home reached through a link is fine.
  ASSERT_EQ(::symlink(home_->str().c_str(), tmp_->Sub("homelink").c_str()), 0);
  EXPECT_TRUE(checkImportPath(tmp_->Sub("homelink/p.yaml"), {tmp_->Sub("homelink")}));
  EXPECT_EQ(checkImportPath("", roots).error().Message(), "path is empty");

  ImportProfileParams p;
  p.source = "/etc/passwd";
  p.output = home_->Sub("p.yaml");
  EXPECT_EQ(AwaitSync(handleImportProfile(p)),
            "import source rejected: path /etc/passwd is outside the allowed directories");
  // No file is created under this source name, so the expected answers below also require the
  // output path to be judged before the source is read.
  p.source = tmp_->Sub("x");
  p.output = "/etc/x.yaml";
  EXPECT_EQ(AwaitSync(handleImportProfile(p)),
            "import output rejected: path /etc/x.yaml is outside the allowed directories");
  p.output = "";
  EXPECT_EQ(AwaitSync(handleImportProfile(p)), "import output rejected: path is empty");
}

TEST_F(ProfileImport, NewProfilesAndCompression) {
  ImportProfileParams p;
  p.decompress = true;
  // Twice gzipped, with tabs: decoded and repaired, in a new subdirectory.
  std::string tabbed = "mixed-port: 7890\nrules:\n\t- MATCH,DIRECT\n";
  EXPECT_EQ(import(tmp_->Sub("dl"), compress(compress(tabbed, 31), 31), p), "");
  EXPECT_EQ(slurp(home_->Sub("profiles/p.yaml")), "mixed-port: 7890\nrules:\n  - MATCH,DIRECT\n");
  struct stat st {};
  ::stat(home_->Sub("profiles").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ::stat(home_->Sub("profiles/p.yaml").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(profileDir(), std::vector<std::string>{"p.yaml"});

  p.output = home_->Sub("profiles/z.yaml");
  // Raw deflate data has no header to recognise, so here the named encoding is what gets it
  // decoded.
  p.encodings = {"deflate"};
  EXPECT_EQ(import(tmp_->Sub("dl"), compress(kProfile, -15), p), "");
  EXPECT_EQ(slurp(p.output), kProfile);

  // A bomb keeps its compressed bytes, which are not text.
  std::string bomb = compress(std::string(kMaxDecompressedProfile + 1, ' '), 31);
  p.output = home_->Sub("profiles/bomb.yaml");
  EXPECT_EQ(import(tmp_->Sub("dl"), bomb, p), "profile is not valid UTF-8");
  // Default parameters point at p.yaml, which exists by now. The encoding refusal still comes
  // without the "update rejected" prefix.
  EXPECT_EQ(import(tmp_->Sub("dl"), "a: \xFF\n", {}), "profile is not valid UTF-8");

  ImportProfileParams n;
  n.output = home_->Sub("profiles/new.yaml");
  EXPECT_EQ(import(tmp_->Sub("dl"), "{}", n), "import rejected: profile content is empty");
  EXPECT_EQ(import(tmp_->Sub("dl"), "a long letter of prose", n),
            "import rejected: profile content does not look like a YAML configuration");
  // With no output there yet and validate unset, the shape check alone decides, so broken YAML is
  // stored.
  EXPECT_EQ(import(tmp_->Sub("dl"), "name: x\nbroken: [", n), "");
  // bomb.yaml is absent because its import was refused before anything was written under that
  // name.
  EXPECT_EQ(profileDir(), (std::vector<std::string>{"new.yaml", "p.yaml", "z.yaml"}));
}

TEST_F(ProfileImport, UpdatesAndValidation) {
  std::string out = home_->Sub("profiles/p.yaml");
  ImportProfileParams p;
  p.output = out;
  ASSERT_EQ(import(tmp_->Sub("dl"), kProfile, p), "");
  // An update must parse; the old profile is kept otherwise.
  std::string bad = "mixed-port: 7890\nrules:\n  - NOT-A-RULE,x,DIRECT\n";
  std::string answer = import(tmp_->Sub("dl"), bad, p);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(answer.rfind("update rejected, previous profile kept: ", 0), 0u) << answer;
  EXPECT_EQ(slurp(out), kProfile);
  // Same bytes as the output: accepted without validating.
  spit(out, bad);
  EXPECT_EQ(import(tmp_->Sub("dl"), bad, p), "");
  // Validation asked for a new profile: the parse error itself.
  ImportProfileParams v;
  v.validate = true;
  v.output = home_->Sub("profiles/v.yaml");
  std::string verr = import(tmp_->Sub("dl"), bad, v);
  EXPECT_FALSE(verr.empty());
  // An explicitly requested validation passes the parser's text on without the prefixes used for
  // refused imports and updates.
  EXPECT_EQ(verr.find("rejected"), std::string::npos) << verr;
  EXPECT_EQ(import(tmp_->Sub("dl"), kProfile, v), "");
  EXPECT_EQ(profileDir(), (std::vector<std::string>{"p.yaml", "v.yaml"}));
}

TEST_F(ProfileImport, AgeArmouredProfile) {
  auto pair = age::GenX25519KeyPair().value();
  std::vector<std::string> rcpt{pair.public_key};
  // The stray FF is inside the encrypted text. After decryption it is replaced by U+FFFD, whereas
  // the same byte in a plain download makes the import fail.
  std::string armoured = age::EncryptBytes(kProfile + "# caf\xFF\n", rcpt).value();
  ImportProfileParams p;
  p.ageSecretKey = pair.secret_key;
  p.output = home_->Sub("profiles/a.yaml");
  EXPECT_EQ(import(tmp_->Sub("dl"), armoured, p), "");
  EXPECT_EQ(slurp(p.output), kProfile + "# caf\xEF\xBF\xBD\n");
  // A wrong key leaves the armour, which an update then refuses.
  auto other = age::GenX25519KeyPair().value();
  p.ageSecretKey = other.secret_key;
  // The output exists from the first import, so this one is an update and goes through the full
  // parse, which cannot accept armour as a profile.
  std::string answer = import(tmp_->Sub("dl"), armoured, p);
  EXPECT_EQ(answer.rfind("update rejected, previous profile kept: ", 0), 0u) << answer;
}

TEST_F(ProfileImport, WriteFailureLeavesNoTemporary) {
  std::string dir = home_->Sub("ro");
  // Mode 0500 lets the owner list the directory but not create files in it, so the write has to
  // fail before a temporary sibling can remain.
  ASSERT_EQ(::mkdir(dir.c_str(), 0500), 0);
  if (::access(dir.c_str(), W_OK) == 0) {
    // Root writes anyway: use an output whose directory is a file instead.
    spit(home_->Sub("file"), "x");
    EXPECT_FALSE(writeProfile(home_->Sub("file/p.yaml"), kProfile).empty());
  } else {
    EXPECT_FALSE(writeProfile(dir + "/p.yaml", kProfile).empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  EXPECT_EQ(writeProfile(home_->Sub("w.yaml"), kProfile), "");
  // The second write finds the output already there and must replace it rather than fail.
  EXPECT_EQ(writeProfile(home_->Sub("w.yaml"), kProfile), "");
  EXPECT_EQ(slurp(home_->Sub("w.yaml")), kProfile);
}

TEST_F(ProfileImport, GeodataRepairOnlyWhenItHelps) {
  // A quoted true does not decode as a flag; the repaired text parses.
  std::string doc = "GeoData-Mode : 'TRUE'\nmode: rule\n";
  ImportProfileParams v;
  v.validate = true;
  v.output = home_->Sub("profiles/g.yaml");
  // validate forces the parse that fails on the quoted value. The repaired text is then what gets
  // stored, not the downloaded bytes.
  EXPECT_EQ(import(tmp_->Sub("dl"), doc, v), "");
  EXPECT_EQ(slurp(v.output), "GeoData-Mode : false\nmode: rule\n");
  // When the repair does not help, the first failure is the answer.
  std::string worse = "geodata-mode: 'true'\nrules:\n  - NOT-A-RULE,x,DIRECT\n";
  std::string first = AwaitSync(validateProfileContent(worse, ""));
  v.output = home_->Sub("profiles/h.yaml");
  EXPECT_EQ(import(tmp_->Sub("dl"), worse, v), first);
  // The text has two faults, the flag and the rule. Naming the flag proves that the answer comes
  // from the first parse and not from the one after the repair, which would stop at the rule.
  EXPECT_NE(first.find("geodata-mode"), std::string::npos) << first;
}

TEST(ImportParams, Decoding) {
  auto p = decodeImportProfileParams(
      R"({"source":"/s","output":"/o","decompress":true,"encodings":["gzip"],"age-secret-key":"k","validate":true,"setup":{"test-url":"u"}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source, "/s");
  EXPECT_TRUE(p->decompress && p->validate);
  EXPECT_EQ(p->encodings, std::vector<std::string>{"gzip"});
  ASSERT_TRUE(p->setup);
  EXPECT_EQ((*p->setup)["test-url"], "u");
  EXPECT_FALSE(decodeImportProfileParams("not json"));
  // A field of the wrong type is an error of the whole object, not a silent default.
  EXPECT_FALSE(decodeImportProfileParams(R"({"source": 5})"));
}

}  // namespace
}  // namespace bk::core
