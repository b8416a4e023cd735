/*
 * Checks masking against a byte-by-byte model and the accept key against fixed answers. The
 * lengths sit on both sides of the 4, 8 and 64 byte steps, so a mistake in the handover from one
 * step to the next shows up.
 */
#include "engine/common/net/websocket.h"

#include <gtest/gtest.h>

#include <vector>

namespace bk::net {
namespace {

TEST(WebSocket, MaskMatchesBytewiseAndContinues) {
  std::uint32_t key = 0x44332211;  // bytes A..D from the least significant
  std::vector<std::byte> five = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}};
  // Masking zeros lays the mask itself bare. The fifth byte starts the key over, so the returned
  // key is one byte further on.
  std::uint32_t next = MaskWebSocket(key, five);
  EXPECT_EQ(five, (std::vector<std::byte>{std::byte{0x11}, std::byte{0x22}, std::byte{0x33}, std::byte{0x44},
                                          std::byte{0x11}}));
  EXPECT_EQ(next, (key >> 8) | (key << 24));
  // XOR with the same starting key undoes the mask.
  MaskWebSocket(key, five);
  EXPECT_EQ(five, std::vector<std::byte>(5));

  // Every length, and a split over two calls, agree with the plain rule.
  for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 63u, 64u, 65u, 200u, 1000u}) {
    std::vector<std::byte> a(n), want(n);
    for (std::size_t i = 0; i < n; i++) {
      a[i] = std::byte(i * 7);
      want[i] = a[i] ^ std::byte((key >> (8 * (i % 4))) & 0xff);
    }
    std::vector<std::byte> split = a;
    MaskWebSocket(key, a);
    EXPECT_EQ(a, want) << n;
    // Many cuts fall inside a key: n = 200 gives 66, and 66 mod 4 is 2, so the second call must
    // start with key byte 2.
    std::size_t cut = n / 3;
    std::uint32_t k2 = MaskWebSocket(key, std::span(split).first(cut));
    MaskWebSocket(k2, std::span(split).subspan(cut));
    EXPECT_EQ(split, want) << n;
  }
}

TEST(WebSocket, AcceptKey) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Characters after the 24th do not enter the hash, so the answer stays the same.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==extra!"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace bk::net
