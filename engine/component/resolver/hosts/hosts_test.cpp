/*
 * Checks the hosts file reader on real files in a temporary directory, with a fake clock in place
 * of waiting. The cases cover parsing, the rules for rereading, the line length limit and name
 * normalisation.
 */
#include "engine/component/resolver/hosts/hosts.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace bk::hosts {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

struct HostsTest : ::testing::Test {
  ScopedFakeClock clock;
  std::unique_ptr<support::TempDir> dir = support::TempDir::Create("hosts").value();
  std::string path = dir->Sub("hosts");
  void Write(std::string_view text) { ASSERT_TRUE(dir->Write("hosts", text)); }
};

TEST_F(HostsTest, ParsesNamesAddressesAndComments) {
  Write(
      "# comment 1.2.3.4 x\n"
      "127.0.0.1\tlocalhost My.Host.Example\r\n"
      "10.0.0.2 my.host.example # second line\n"
      "fe80::1%lo  zoned\n"
      "10.0.0.3\n"
      "not-an-ip name\n"
      "::ffff:1.2.3.4 last");  // no final line feed
  HostsReader r(path);
  auto a = r.LookupStaticHost("MY.HOST.EXAMPLE");
  EXPECT_EQ(a.addrs, (V{"127.0.0.1", "10.0.0.2"}));
  // The canonical name comes from the first line that lists the host, where localhost stands
  // first.
  EXPECT_EQ(a.canonical_name, "localhost");
  EXPECT_EQ(r.LookupStaticHost("my.host.example.").addrs.size(), 2u);
  EXPECT_EQ(r.LookupStaticHost("localhost").addrs, V{"127.0.0.1"});
  EXPECT_EQ(r.LookupStaticHost("zoned").addrs, V{"fe80::1%lo"});
  // Its line starts with something that is no address, so the whole line is dropped.
  EXPECT_TRUE(r.LookupStaticHost("name").addrs.empty());
  EXPECT_EQ(r.LookupStaticHost("last").addrs.size(), 1u);
  EXPECT_TRUE(r.LookupStaticHost("absent").addrs.empty());
}

TEST_F(HostsTest, RereadsOnlyWhenTheFileChanged) {
  Write("1.1.1.1 a\n");
  HostsReader r(path);
  EXPECT_EQ(r.LookupStaticHost("a").addrs, V{"1.1.1.1"});
  auto mtime = std::filesystem::last_write_time(path);
  // Same size and time: unnoticed, even after the 5 s trust.
  Write("2.2.2.2 a\n");
  // Puts the old time back; with the length also equal, the reader has nothing to tell the two
  // contents apart.
  std::filesystem::last_write_time(path, mtime);
  clock->Advance(6s);
  EXPECT_EQ(r.LookupStaticHost("a").addrs, V{"1.1.1.1"});
  // A different size is read once the trust ran out.
  Write("3.3.3.3 a b\n");
  // The lookup just before renewed the 5 s window, so the file is not even checked here.
  EXPECT_EQ(r.LookupStaticHost("a").addrs, V{"1.1.1.1"});
  clock->Advance(6s);
  EXPECT_EQ(r.LookupStaticHost("a").addrs, V{"3.3.3.3"});
  // Missing file: empty table, and it is looked at again on every lookup.
  std::filesystem::remove(path);
  clock->Advance(6s);
  EXPECT_TRUE(r.LookupStaticHost("a").addrs.empty());
  Write("4.4.4.4 a\n");
  // No clock step is needed, because an empty table is not held for 5 s.
  EXPECT_EQ(r.LookupStaticHost("a").addrs, V{"4.4.4.4"});
}

TEST_F(HostsTest, OverlongLineEndsTheParse) {
  // 70000 bytes exceed the 65536-byte buffer, so parsing stops inside the second line and the
  // third is not reached.
  std::string text = "1.1.1.1 before\n" + std::string(70000, 'x') + "\n2.2.2.2 after\n";
  Write(text);
  HostsReader r(path);
  EXPECT_EQ(r.LookupStaticHost("before").addrs, V{"1.1.1.1"});
  EXPECT_TRUE(r.LookupStaticHost("after").addrs.empty());
}

TEST(HostsNameTest, LookupForm) {
  EXPECT_EQ(AbsDomainName("A.B"), "a.b.");
  EXPECT_EQ(AbsDomainName("Host"), "host");
  EXPECT_EQ(AbsDomainName("a.b."), "a.b.");
  EXPECT_EQ(ParseLiteralIP("::FFFF:1.2.3.4").empty(), false);
  EXPECT_EQ(ParseLiteralIP("1.2.3"), "");
}

}  // namespace
}  // namespace bk::hosts
