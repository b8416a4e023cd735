/*
 * Checks the age wrapper end to end with freshly generated keys: key texts go through the public
 * calls, and results are compared with the original data or with expected error messages. Later
 * tests go below that layer, to the parsers, the recipient conversion, the payload chunks and the
 * armor. The process-wide key list outlives a test, so tests that set it hold a GlobalKeysGuard,
 * and a test that expects an error for missing keys needs the list empty.
 */
#include "engine/component/age/age.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/component/age/armor.h"
#include "engine/component/age/encrypt.h"
#include "engine/component/age/hybrid.h"
#include "engine/component/age/keys.h"
#include "engine/component/age/x25519.h"

namespace bk::age {
namespace {

constexpr std::string_view kBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
const std::string kMixError =
    "incompatible recipients: can't mix post-quantum and classic recipients, or the file would be vulnerable to "
    "quantum computers";

// The destructor also runs when a failed ASSERT returns early, which a plain call at the end of
// the test would not.
struct GlobalKeysGuard {
  ~GlobalKeysGuard() { SetGlobalSecretKeys({}); }
};

// Lets a braced list bind to the span parameters. The temporary vector lives until the end of the
// full expression, so it outlasts the call that reads the span.
std::vector<std::string> V(std::initializer_list<std::string> l) { return l; }

TEST(AgeDecryptBytes, NonArmoredInputComesBackUnchanged) {
  auto kp = GenX25519KeyPair();
  ASSERT_TRUE(kp);
  auto armored = EncryptBytes("secret", V({kp->public_key}));
  ASSERT_TRUE(armored);
  auto binary = ArmorDecode(*armored);
  ASSERT_TRUE(binary);
  // Each of these lacks the begin line at byte 0: the armor is pushed back by a space, a newline
  // or a UTF-8 byte order mark, or is missing, as in the raw binary form.
  for (std::string in : {std::string("plain: yaml\n"), " " + *armored, "\n" + *armored, "\xEF\xBB\xBF" + *armored,
                         *binary, std::string()}) {
    // Not even malformed keys are looked at for such data.
    auto out = DecryptBytes(in, V({"not a key"}));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, in);
  }
}

TEST(AgeDecryptBytes, BeginLineAloneIsArmoredAndFails) {
  auto kp = GenX25519KeyPair();
  auto out = DecryptBytes(kBegin, V({kp->secret_key}));
  EXPECT_FALSE(out);
}

TEST(AgeDecryptBytes, KeyOrderAndErrors) {
  GlobalKeysGuard guard;
  auto a = GenX25519KeyPair(), b = GenX25519KeyPair();
  ASSERT_TRUE(a && b);
  auto enc = EncryptBytes("hello", V({a->public_key}));
  ASSERT_TRUE(enc);

  // Empty texts are skipped; the right key opens it.
  auto ok = DecryptBytes(*enc, V({"", a->secret_key}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "hello");

  // The first malformed text ends it, even though the next would open it.
  auto bad = DecryptBytes(*enc, V({"# comment\nAGE-SECRET-KEY-1BOGUS", a->secret_key}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("error at line 2: malformed secret key: ", 0), 0u) << bad.error().Message();

  auto none = DecryptBytes(*enc, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no identities specified");

  auto one = DecryptBytes(*enc, V({b->secret_key}));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(),
            "identity did not match any of the recipients: incorrect identity for recipient block");

  // Two lines make two identities, even with the same key, and the message becomes the general
  // one; a single identity reports its own reason.
  auto two = DecryptBytes(*enc, V({b->secret_key + "\n" + b->secret_key}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "no identity matched any of the recipients");
}

TEST(AgeDecryptBytes, ProcessWideKeysComeAfterGivenOnes) {
  GlobalKeysGuard guard;
  auto a = GenX25519KeyPair(), b = GenHybridKeyPair();
  auto enc = EncryptBytes("profile", V({b->public_key}));
  ASSERT_TRUE(enc);
  EXPECT_FALSE(DecryptBytes(*enc, {}));

  SetGlobalSecretKeys(V({b->secret_key}));
  // The given X25519 key cannot open data encrypted to a hybrid key, so success here shows that
  // the search went on to the process-wide list.
  auto out = DecryptBytes(*enc, V({a->secret_key}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "profile");

  // A malformed process-wide text fails like a given one.
  SetGlobalSecretKeys(V({"garbage", b->secret_key}));
  auto bad = DecryptBytes(*enc, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "error at line 1: unknown identity type");

  SetGlobalSecretKeys({});
  auto cleared = DecryptBytes(*enc, {});
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Message(), "no identities specified");
}

// Readers decrypt while another thread keeps replacing the list; each call
// sees one whole list, never a torn one.
TEST(AgeDecryptBytes, ListReplacedWhileReadersDecrypt) {
  GlobalKeysGuard guard;
  auto a = GenX25519KeyPair(), b = GenX25519KeyPair();
  auto enc = EncryptBytes("x", V({a->public_key}));
  ASSERT_TRUE(enc);
  SetGlobalSecretKeys(V({a->secret_key}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      SetGlobalSecretKeys(V({a->secret_key}));
      // Both lists contain the key of a, so whichever snapshot a reader gets must open the data,
      // and a single failed call means a broken list.
      SetGlobalSecretKeys(V({b->secret_key, a->secret_key}));
    }
  });
  int opened = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = DecryptBytes(*enc, {});
    EXPECT_TRUE(r) << r.error().Message();
    opened += r && *r == "x";
  }
  stop = true;
  writer.join();
  EXPECT_EQ(opened, 200);
}

TEST(AgeEncryptBytes, RoundTripsAndRecipientRules) {
  auto x = GenX25519KeyPair(), x2 = GenX25519KeyPair(), h = GenHybridKeyPair(), h2 = GenHybridKeyPair();
  ASSERT_TRUE(x && x2 && h && h2);
  // Large enough to span several 65536-byte chunks: three full ones take 196608 bytes and a fourth
  // holds the remaining 3392.
  std::string big(200000, 'z');
  for (auto& [pubs, sec] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{x->public_key}, x->secret_key},
           {{x->public_key + "\n# second\n" + x2->public_key}, x2->secret_key},
           {{h->public_key, h2->public_key}, h2->secret_key}}) {
    auto enc = EncryptBytes(big, pubs);
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_TRUE(enc->starts_with(kBegin));
    auto dec = DecryptBytes(*enc, V({sec}));
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ(*dec, big);
  }

  auto mixed = EncryptBytes("x", V({x->public_key, h->public_key}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(), kMixError);
  auto mixed_one_text = EncryptBytes("x", V({h->public_key + "\n" + x->public_key}));
  ASSERT_FALSE(mixed_one_text);
  EXPECT_EQ(mixed_one_text.error().Message(), kMixError);

  // An empty text is an error here, while DecryptBytes skips empty texts among its given secret
  // keys.
  auto empty = EncryptBytes("x", V({x->public_key, ""}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no recipients found");
  auto none = EncryptBytes("x", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no recipients specified");
  auto unknown = EncryptBytes("x", V({"ssh-ed25519 AAAA"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "error at line 1: unknown recipient type: \"ssh-ed25519 AAAA\"");
}

TEST(AgeKeys, GeneratedPairsAndPublicKeys) {
  auto x = GenX25519KeyPair();
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->public_key.starts_with("age1"));
  EXPECT_TRUE(x->secret_key.starts_with("AGE-SECRET-KEY-1"));
  auto h = GenHybridKeyPair();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->public_key.starts_with("age1pq1"));
  EXPECT_TRUE(h->secret_key.starts_with("AGE-SECRET-KEY-PQ-1"));
  EXPECT_GT(h->public_key.size(), 90u);

  auto pubs = ToPublicKeys(V({x->secret_key + "\n# between\n\n" + h->secret_key}));
  ASSERT_TRUE(pubs) << pubs.error().Message();
  EXPECT_EQ(*pubs, V({x->public_key, h->public_key}));
  auto empty = ToPublicKeys({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_TRUE(VeritySecretKeys(V({x->secret_key, h->secret_key + "\r\n"})));
  auto bad = VeritySecretKeys(V({x->secret_key, "# only a comment\n"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no identities found");
}

TEST(AgeKeys, MalformedKeyTexts) {
  auto x = GenX25519KeyPair();
  std::string sk = x->secret_key;
  std::string flipped = sk;
  // The 16-character prefix puts index 20 inside the encoded key. Choosing between Q and P
  // guarantees a change, and both are valid Bech32 characters, so it is the checksum that fails.
  flipped[20] = flipped[20] == 'Q' ? 'P' : 'Q';  // breaks the checksum
  std::string lower = sk;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string mixed = sk;
  // Looks for a letter because lowercasing a digit would change nothing; one lowercase letter in
  // an uppercase key makes the case mixed, which Bech32 forbids.
  size_t letter = mixed.find_last_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  mixed[letter] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[letter])));
  for (const auto& text : {flipped, lower, mixed, sk.substr(0, sk.size() - 1)}) {
    auto r = parseIdentities(text);
    ASSERT_FALSE(r) << text;
    // A secret key, even a damaged one, never shows up in an error.
    EXPECT_EQ(r.error().Message().find(text.substr(16, 20)), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().rfind("error at line 1: ", 0), 0u) << r.error().Message();
  }
  EXPECT_FALSE(parseRecipients("AGE1" + x->public_key.substr(4)));
  auto two = parseRecipients("\n" + x->public_key + "\n\n" + x->public_key + "x");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message().rfind("error at line 4: malformed recipient", 0), 0u) << two.error().Message();
}

// An identity type that convertToRecipient does not know; its TypeName has to turn up in the error
// message.
class FakeIdentity : public Identity {
 public:
  Result<crypto::SecretBytes> Unwrap(std::span<const Stanza>) const override { return Fail(ErrIncorrectIdentity()); }
  std::string TypeName() const override { return "FakeIdentity"; }
};

TEST(AgeKeys, ConvertToRecipientOfUnknownType) {
  auto r = convertToRecipient(std::make_shared<FakeIdentity>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected identity type: FakeIdentity");
}

// Chunk edges of the payload stream, empty included: a full last chunk is
// marked last, not followed by an empty one.
TEST(AgeFormat, PayloadSizesAroundChunkEdges) {
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(id);
  std::vector<RecipientPtr> rs{id.value()->Recipient()};
  std::vector<IdentityPtr> ids{*id};
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{131072}}) {
    SCOPED_TRACE(n);
    std::string pt(n, 'a');
    for (size_t i = 0; i < n; ++i) pt[i] = static_cast<char>(i * 31);
    auto enc = Encrypt(rs, pt);
    ASSERT_TRUE(enc);
    // Rounds up, with one chunk for empty input: 65536 bytes give 1 chunk, 65537 give 2 and 131072
    // also 2.
    size_t chunks = n == 0 ? 1 : (n + 65535) / 65536;
    auto header_end = enc->find("\n---");
    size_t header = enc->find('\n', header_end + 1) + 1;
    // After the header come a 16-byte nonce and the chunks, each with a 16-byte tag. For n = 65537
    // that is 16 + 65537 + 32 = 65585 bytes.
    EXPECT_EQ(enc->size(), header + 16 + n + 16 * chunks);
    auto dec = Decrypt(*enc, ids);
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ(*dec, pt);
  }
}

TEST(AgeFormat, ArmorLinesAndRoundTrip) {
  // 48 bytes encode to 64 Base64 characters, one full armor line, so 47, 48 and 49 sit just below,
  // at and above one line, and 96 fills two.
  for (size_t n : {0, 1, 47, 48, 49, 96, 1000}) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i);
    std::string a = ArmorEncode(data);
    EXPECT_TRUE(a.starts_with(std::string(kBegin) + "\n"));
    EXPECT_TRUE(a.ends_with("\n-----END AGE ENCRYPTED FILE-----\n"));
    EXPECT_EQ(a.find("\n\n"), std::string::npos) << n;  // no empty line, even after a full one
    auto back = ArmorDecode(a);
    ASSERT_TRUE(back) << n << ": " << back.error().Message();
    EXPECT_EQ(*back, data);
  }
}

}  // namespace
}  // namespace bk::age
