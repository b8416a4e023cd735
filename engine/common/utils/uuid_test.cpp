/*
 * Checks UUID creation and parsing against an independent implementation, fixed values and
 * near-miss inputs. The version-5 test sends its cases through a python3 child process and
 * compares the printed text line by line, so it needs python3 and a shell on the machine. The
 * UUIDMap tests split inputs into those read as UUIDs and those hashed as names.
 */
#include "engine/common/utils/hash.h"
#include "engine/common/utils/uuid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

namespace bk::utils {
namespace {

const UUID kDNSNamespace = *UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// Hex keeps names with any bytes down to plain digits, so they need no shell quoting.
std::string Hex(std::string_view s) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Asks python3's uuid module for uuid5(ns, name) of each pair.
std::vector<std::string> PythonUUID5(const std::vector<std::pair<UUID, std::string>>& cases) {
  // Each argument is namespace:hexname; an empty name leaves "ns:", which still splits in two. The
  // script decodes names as UTF-8, so cases must be valid UTF-8.
  std::string cmd =
      "python3 -c 'import sys, uuid\n"
      "for a in sys.argv[1:]:\n"
      "    ns, name = a.split(\":\")\n"
      "    print(uuid.uuid5(uuid.UUID(ns), bytes.fromhex(name).decode()))'";
  for (const auto& [ns, name] : cases) cmd += " " + ns.String() + ":" + Hex(name);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A failed run gives an empty list, which the caller's size check turns into a test failure.
  if (pclose(p) != 0) return {};
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UUID, V5MatchesPython) {
  // Includes an empty name, non-ASCII text and 300 bytes, which span several 64-byte SHA-1 blocks.
  const std::vector<std::pair<UUID, std::string>> cases = {
      {kNilUUID, "alice"},
      {kNilUUID, ""},
      {kNilUUID, "user-\u00e9\u4e2d"},
      {kDNSNamespace, "www.example.com"},
      {kDNSNamespace, std::string(300, 'x')},
  };
  const auto want = PythonUUID5(cases);
  // Must be an ASSERT: the loop indexes want by case number.
  ASSERT_EQ(want.size(), cases.size()) << "python3 uuid cross-check did not run";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const UUID got = NewUUIDV5(cases[i].first, cases[i].second);
    EXPECT_EQ(got.String(), want[i]) << cases[i].second;
    EXPECT_EQ(got.Version(), 5);
    // The top two bits of byte 8 must be 10, whatever the other six hold.
    EXPECT_EQ(got.bytes[8] & 0xC0, 0x80);
  }
  // The well-known value for the DNS namespace.
  EXPECT_EQ(NewUUIDV5(kDNSNamespace, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(UUID, V4IsRandomWithVersionAndVariant) {
  std::set<UUID> seen;
  for (int i = 0; i < 64; ++i) {
    const UUID u = NewUUIDV4();
    EXPECT_EQ(u.Version(), 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    seen.insert(u);
  }
  // A repeated UUID would leave the set smaller than 64.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUIDMap, AcceptedTextForms) {
  const std::string canonical = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
  const UUID want = *UUID::Parse(canonical);
  EXPECT_EQ(want.String(), canonical);
  for (const std::string& t : {canonical, std::string("F47AC10B-58CC-4372-A567-0E02B2C3D479"),
                              std::string("f47ac10b58cc4372a5670e02b2c3d479"), "{" + canonical + "}",
                              std::string("{f47ac10b58cc4372a5670e02b2c3d479}"), "urn:uuid:" + canonical,
                              std::string("urn:uuid:f47ac10b58cc4372a5670e02b2c3d479")}) {
    // A form that failed to parse would come back as a version-5 UUID; want has version 4, so the
    // two can't be equal.
    EXPECT_EQ(UUIDMap(t), want) << t;
  }
}

TEST(UUIDMap, OtherTextsAreNameBased) {
  // Near misses of the text forms are names, not UUIDs.
  for (const std::string& t : {std::string("alice"), std::string(""),
                              std::string("f47ac10b-58cc-4372-a567-0e02b2c3d47"),     // 35
                              std::string("f47ac10b-58cc-4372-a567_0e02b2c3d479"),    // bad dash
                              std::string("g47ac10b-58cc-4372-a567-0e02b2c3d479"),    // bad digit
                              std::string("(f47ac10b-58cc-4372-a567-0e02b2c3d479)"),  // wrong brackets
                              std::string("URN:UUID:f47ac10b-58cc-4372-a567-0e02b2c3d479")}) {
    const UUID u = UUIDMap(t);
    // The upper-case URN prefix lands here because the prefix is matched exactly, while hex digits
    // may be of either case.
    EXPECT_EQ(u, NewUUIDV5(kNilUUID, t)) << t;
    EXPECT_EQ(u, UUIDMap(t));
    EXPECT_EQ(u.Version(), 5);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
  }
}

}  // namespace
}  // namespace bk::utils
