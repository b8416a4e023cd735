/*
 * Checks the mode's text forms and the separate steps of the process lookup. Requests and answers
 * are built and compared as raw bytes, so the layout and the choice of socket are tested without
 * asking the kernel. The search for a missing process does read the real /proc.
 */
#include "engine/component/process/find_process_mode.h"
#include "engine/component/process/process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

namespace bk::process {
namespace {

TEST(FindProcessModeTest, TextForms) {
  FindProcessMode m;
  EXPECT_TRUE(m.Set("ALWAYS"));
  EXPECT_EQ(m.Get(), FindProcessMode::Always);
  EXPECT_TRUE(m.UnmarshalText("Off"));
  EXPECT_EQ(m.String(), "off");
  auto bad = m.Set("sometimes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid find process mode");
  // The failed Set must leave the earlier Off in place.
  EXPECT_EQ(m.Get(), FindProcessMode::Off);
  EXPECT_EQ(FindProcessMode(7).MarshalText(), "strict");
  EXPECT_EQ(FindProcessMode(1).String(), "always");
}

// The network name is rejected before a netlink socket is opened, so this needs no kernel support.
TEST(ProcessTest, InvalidNetworkFailsBeforeNetlink) {
  auto r = resolveSocketByNetlink("all", net::IpAddr::V4(127, 0, 0, 1), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidNetwork()));
  EXPECT_EQ(FindPackageName(constant::Metadata{}).error().Message(), "not support on this platform");
}

// Pins the byte offsets the kernel expects, for a plain IPv4 address and for an IPv4-mapped one.
TEST(ProcessTest, RequestLayout) {
  auto v4 = BuildInetDiagRequest(IPPROTO_TCP, net::IpAddr::V4(127, 0, 0, 1), 40000);
  EXPECT_EQ(v4[0], 2);
  EXPECT_EQ(v4[1], 6);
  EXPECT_EQ(v4[4], 0xff);
  EXPECT_EQ(v4[7], 0xff);
  EXPECT_EQ(v4[8], 40000 >> 8);
  EXPECT_EQ(v4[9], 40000 & 0xff);
  EXPECT_EQ(v4[12], 127);
  EXPECT_EQ(v4[15], 1);
  // IPv4 fills only the first 4 bytes of the 16-byte address field at 12, and the rest stays zero.
  EXPECT_EQ(v4[16], 0);
  EXPECT_EQ(v4[48], 0xff);
  EXPECT_EQ(v4[55], 0xff);
  auto mapped = BuildInetDiagRequest(IPPROTO_UDP, net::IpAddr::Parse("::ffff:127.0.0.1").value(), 53);
  EXPECT_EQ(mapped[0], 10);
  EXPECT_EQ(mapped[1], 17);
  // The mapped address starts at byte 12, so its ff ff marker is at 22 and 23 and the 127 at 24.
  EXPECT_EQ(mapped[22], 0xff);
  EXPECT_EQ(mapped[24], 127);
}

// Builds an answer as PickSocket reads it: port at 4 in network order, address at 8, uid at 64 and
// inode at 68 in host order.
std::vector<std::uint8_t> Answer(std::uint8_t family, const net::IpAddr& ip, std::uint16_t port, std::uint32_t uid,
                                 std::uint32_t inode, std::size_t size = 72) {
  std::vector<std::uint8_t> a(size);
  a[0] = family;
  a[4] = static_cast<std::uint8_t>(port >> 8);
  a[5] = static_cast<std::uint8_t>(port);
  auto b = ip.Bytes();
  if (family == 2) {
    // Taking the last four bytes works for both a 4-byte and a 16-byte form of the address.
    std::copy(b.end() - 4, b.end(), a.begin() + 8);
  } else {
    auto b16 = ip.As16();
    std::copy(b16.begin(), b16.end(), a.begin() + 8);
  }
  // Shorter answers, such as the 60-byte case, have no room for uid and inode.
  if (size >= 72) {
    std::memcpy(a.data() + 64, &uid, 4);
    std::memcpy(a.data() + 68, &inode, 4);
  }
  return a;
}

// The exact match is placed last on purpose, after a wildcard, so taking the first usable answer
// would fail. An empty inode means that ErrNotFound is expected.
TEST(ProcessTest, PickSocketPrefersExactThenWildcard) {
  auto lo = net::IpAddr::V4(127, 0, 0, 1);
  auto other = net::IpAddr::V4(127, 0, 0, 2);
  auto any = net::IpAddr::V4(0, 0, 0, 0);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> answers;
    net::IpAddr ip;
    std::optional<std::uint32_t> inode;
  };
  std::vector<Case> cases = {
      {"exact after others", {Answer(2, other, 40000, 1, 11), Answer(2, any, 40000, 1, 12), Answer(2, lo, 40000, 1, 13)},
       lo, 13},
      {"wildcard when no exact", {Answer(2, other, 40000, 1, 11), Answer(2, any, 40000, 1, 12)}, lo, 12},
      {"other address is not the owner", {Answer(2, other, 40000, 1, 11)}, lo, std::nullopt},
      {"short answers are ignored", {Answer(2, lo, 40000, 1, 11, 60)}, lo, std::nullopt},
      {"other port", {Answer(2, lo, 40001, 1, 11)}, lo, std::nullopt},
      {"mapped on both sides",
       {Answer(10, net::IpAddr::Parse("::ffff:127.0.0.1").value(), 40000, 5, 21)},
       net::IpAddr::Parse("::ffff:127.0.0.1").value(), 21},
      {"unknown family", {Answer(7, lo, 40000, 1, 11)}, lo, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = PickSocket(c.answers, c.ip, 40000);
    if (c.inode) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->inode, *c.inode) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrNotFound())) << c.name;
    }
  }
}

// The inode is passed first but the message names the uid first; the differing values would reveal
// a swap.
TEST(ProcessTest, ProcSearchMissReportsUidAndInode) {
  auto r = resolveProcessNameByProcSearch(4294967295u, 4242);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "process of uid(4242),inode(4294967295) not found");
}

}  // namespace
}  // namespace bk::process
