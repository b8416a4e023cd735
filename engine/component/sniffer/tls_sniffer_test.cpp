/*
 * Checks the sniffer against captured hellos and hand-built ones. Answer folds the outcomes of
 * SniffTLS into one string, so a name, a request for more bytes and a final error are compared the
 * same way. The cases go from whole captures through record headers and hello fields to a message
 * spread over several records; one calls ReadClientHello directly on a message without records.
 */
#include "engine/component/sniffer/tls_sniffer.h"

#include "engine/component/sniffer/test_util.h"

#include <gtest/gtest.h>

namespace bk::component::sniffer {
namespace {

using namespace testing;

// The name, or the error text, or "need N".
std::string Answer(const Buf& data) {
  auto r = SniffTLS(data);
  if (r) return *r;
  if (auto n = NeedLength(r.error())) return fmt::format("need {}", *n);
  return r.error().Message();
}

TEST(TLSSniffer, CapturedClientHellos) {
  struct Case {
    std::string file, name;
  } cases[] = {
      {"curl_client_hello.bin", "a.test"},
      {"openssl_client_hello.bin", "s-client.test"},
      {"gnutls_client_hello.bin", "gnutls.test"},
      {"chromium_client_hello.bin", "chromium.test"},
  };
  for (const auto& c : cases) {
    Buf data = Fixture(c.file);
    // Ends the test on a missing fixture and ensures that the prefixes below, up to 100 bytes, lie
    // inside data.
    ASSERT_GT(data.size(), 100u) << c.file;
    EXPECT_EQ(Answer(data), c.name) << c.file;
    // Every prefix asks for more instead of failing.
    for (std::size_t cut : {1u, 4u, 5u, 40u, 100u}) {
      EXPECT_EQ(Answer(Buf(data.begin(), data.begin() + cut)).rfind("need ", 0), 0u) << c.file << " " << cut;
    }
  }
}

TEST(TLSSniffer, RecordLayer) {
  EXPECT_EQ(Answer({22, 3, 1}), "need 5");
  EXPECT_EQ(Answer({23, 3, 1, 0, 5, 1}), "not TLS header");
  EXPECT_EQ(Answer({22, 3, 1, 0x40, 0x01}), "not TLS header");  // 16385
  EXPECT_EQ(Answer({22, 3, 1, 0, 0}), "not client hello");
  // 512 bytes announced, 100 present: asks up to the record's end at most.
  Buf part{22, 3, 1, 0x02, 0x00};
  Buf hello = ClientHello({ServerName("example.com")});
  // The hello is 101 bytes long, so one byte is missing and the answer is 106.
  part.insert(part.end(), hello.begin(), hello.begin() + 100);
  const std::string need = Answer(part);
  ASSERT_EQ(need.rfind("need ", 0), 0u);
  EXPECT_GT(std::stoi(need.substr(5)), 105);
  EXPECT_LE(std::stoi(need.substr(5)), 517);
}

TEST(TLSSniffer, ClientHelloFields) {
  EXPECT_EQ(Answer(Records(ClientHello({ServerName("example.com")}))), "example.com");
  // The first extension is skipped by its length; the one after server_name is never reached.
  EXPECT_EQ(Answer(Records(ClientHello({Extension(10, {0, 2, 0, 29}), ServerName("b.test"), Extension(13, {0})}))),
            "b.test");
  EXPECT_EQ(Answer(Records(ClientHello({ServerName("example.com.")}))), "not client hello");
  EXPECT_EQ(Answer(Records(ClientHello({}, 32, 4, true))), "not client hello");
  // A well-formed hello without server_name gets a different error from a malformed one.
  EXPECT_EQ(Answer(Records(ClientHello({Extension(10, {0, 2, 0, 29})}))), "not TLS header");
  EXPECT_EQ(Answer(Records(ClientHello({ServerName("x.test")}, 33))), "not client hello");
  EXPECT_EQ(Answer(Records(ClientHello({ServerName("x.test")}, 32, 3))), "not client hello");
  auto quic = ReadClientHello(ClientHello({ServerName("q.test")}));
  ASSERT_TRUE(quic);
  EXPECT_EQ(*quic, "q.test");
}

TEST(TLSSniffer, HelloSplitOverRecords) {
  // The 404 bytes make records of 200, 200 and 4. The name starts at offset 394, so "split." ends
  // the second record and "test" fills the third.
  const Buf hello = ClientHello({Extension(21, Buf(300, 0)), ServerName("split.test")});
  const Buf data = Records(hello, 200);
  EXPECT_EQ(Answer(data), "split.test");
  // Only the first record: the next record header is wanted.
  EXPECT_EQ(Answer(Buf(data.begin(), data.begin() + 205)), "need 210");
}

}  // namespace
}  // namespace bk::component::sniffer
