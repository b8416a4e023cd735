/*
 * Checks the HTTP sniffer against literal requests, stored captures and HTTP/2 connections
 * assembled byte by byte. Each result is turned into one string, a host, a needed length or an
 * error message, so a test compares plain text. The HTTP/2 helpers build upward: header fields
 * become a compressed block, the block becomes a frame payload, and the frames are appended to the
 * preface. They check nothing themselves, which lets a test build invalid sequences as well.
 */
#include "engine/component/sniffer/http_sniffer.h"

#include "engine/component/sniffer/test_util.h"

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

namespace bk::component::sniffer {
namespace {

using namespace testing;

// The need answer is tested first because it travels as an error too; need 15 means 15 bytes in
// total.
std::string Answer(std::string_view s) {
  auto r = SniffHTTP({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  if (r) return *r;
  if (auto n = NeedLength(r.error())) return fmt::format("need {}", *n);
  return r.error().Message();
}
std::string Answer(const Buf& b) { return Answer(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

const std::string kNoClue = "not enough information for making a decision";

TEST(HTTPSniffer, Http1) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM.:8080\r\n\r\n", "example.com"},
      {"get / HTTP/1.1\r\nhost:a.test\r\n\r\n", "a.test"},
      {"GET http://user@b.test:81/x?y HTTP/1.1\r\n\r\n", "b.test"},
      {"GET http://10.0.0.1/ HTTP/1.1\r\nHost: c.test\r\n\r\n", "c.test"},
      {"GE", "need 3"},
      {"GET / HTTP/1.1", "need 15"},
      {"FOO / HTTP/1.1\r\n", "not an HTTP"},
      {"XYZ", "not an HTTP"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", kNoClue},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", "need 30"},
      {"GET /\r\n\r\n", kNoClue},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: 1.2.3.4\r\n\r\n", "host is ip"},
  };
  // The lengths asked for are one more than the input: GET / HTTP/1.1 without a line end has 14
  // bytes and asks for 15. The input doubles as the failure label.
  for (const auto& c : cases) EXPECT_EQ(Answer(c.in), c.out) << c.in;
  EXPECT_EQ(Answer(Fixture("curl_http1.bin")), "plain.test");
}

TEST(HTTPSniffer, PrefacePrefixes) {
  EXPECT_EQ(Answer(""), "need 1");
  EXPECT_EQ(Answer(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n").substr(0, 10)), "need 11");
  // The complete preface has 24 bytes and the next step needs a nine-byte frame header, hence 33.
  EXPECT_EQ(Answer("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), "need 33");
}

// Frames after the preface.
Buf Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Buf& payload) {
  // The nine-byte header in network byte order: three bytes of length, type, flags, then four
  // bytes of stream number.
  Buf f{static_cast<std::uint8_t>(payload.size() >> 16), static_cast<std::uint8_t>(payload.size() >> 8),
        static_cast<std::uint8_t>(payload.size()), type, flags, static_cast<std::uint8_t>(stream >> 24),
        static_cast<std::uint8_t>(stream >> 16), static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Uses a fresh compressor for each block, so a block refers to no earlier one and can be read by
// the sniffer's equally fresh decoder.
Buf Hpack(const std::vector<std::pair<std::string, std::string>>& fields) {
  nghttp2_hd_deflater* d = nullptr;
  nghttp2_hd_deflate_new(&d, 4096);
  std::vector<nghttp2_nv> nv;
  for (const auto& [n, v] : fields) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // Sized to the upper bound for these fields first, then cut to the bytes really written.
  Buf out(nghttp2_hd_deflate_bound(d, nv.data(), nv.size()));
  auto n = nghttp2_hd_deflate_hd(d, out.data(), out.size(), nv.data(), nv.size());
  nghttp2_hd_deflate_del(d);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Buf H2(std::vector<Buf> frames) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Buf out(preface.begin(), preface.end());
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

TEST(HTTPSniffer, Http2PriorKnowledge) {
  const Buf block = Hpack({{":method", "GET"}, {":authority", "d.test"}, {":path", "/"}});
  // One six-byte entry, the smallest SETTINGS payload that is not empty.
  const Buf settings = Frame(4, 0, 0, {0, 3, 0, 0, 0, 100});
  EXPECT_EQ(Answer(H2({settings, Frame(1, 0x4, 1, block)})), "d.test");
  // Same block on stream 0, which cannot carry headers, so the valid authority inside must not be
  // reported.
  EXPECT_EQ(Answer(H2({settings, Frame(1, 0x4, 0, block)})), kNoClue);
  // A well-formed frame of another type is refused in first place, where only SETTINGS may stand.
  EXPECT_EQ(Answer(H2({Frame(8, 0, 0, {0, 0, 0, 1})})), kNoClue);
  // Header block across HEADERS and CONTINUATION, padded and with priority.
  Buf padded{3, 0, 0, 0, 0, 16};
  padded.insert(padded.end(), block.begin(), block.begin() + 2);
  padded.insert(padded.end(), 3, 0);
  const Buf cont(block.begin() + 2, block.end());
  EXPECT_EQ(Answer(H2({settings, Frame(1, 0x8 | 0x20, 3, padded), Frame(9, 0x4, 3, cont)})), "d.test");
  // A host header serves when there is no authority.
  EXPECT_EQ(Answer(H2({settings, Frame(1, 0x4, 1, Hpack({{":method", "GET"}, {"host", "E.test:8443"}}))})), "e.test");
  EXPECT_EQ(Answer(H2({settings, Frame(1, 0x4, 1, Hpack({{":method", "GET"}}))})), kNoClue);
  // A cut HEADERS frame asks for more.
  const Buf whole = H2({settings, Frame(1, 0x4, 1, Hpack({{"x-long", std::string(100, 'a')}, {":authority", "f.test"}}))});
  // The preface and SETTINGS take 39 bytes and the next frame header nine, so a cut at 50 leaves
  // two bytes of the block. They yield no host yet, and the answer is one byte more.
  EXPECT_EQ(Answer(Buf(whole.begin(), whole.begin() + 50)), "need 51");
  EXPECT_EQ(Answer(Fixture("curl_h2c.bin")), "h2c.test");
}

}  // namespace
}  // namespace bk::component::sniffer
