/*
 * Converts bytes to and from base64 through one encoder and one decoder that the padded and
 * unpadded entry points share. The decoder knows nothing of padding: the padded entry point strips
 * it first, and any '=' still left fails the table lookup. Decoding reports failure instead of
 * skipping characters it does not know.
 */
#include "engine/component/age/base64.h"

#include <array>

namespace bk::age {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit value, or to -1 when it is outside the alphabet. Lookups must
// use unsigned bytes, as a negative char would index before the table.
constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kTable = MakeTable();

void Encode(crypto::ByteView in, bool pad, std::string& out) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    // v has 24 bits, so this shift leaves at most 63 and needs no mask.
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills two characters, with four zero bits at the end: 0xFF gives 63 and 48, the
    // text "/w".
    uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
}

// Decodes unpadded text into out (room for size * 3 / 4 bytes); rejects a
// dangling character and non-zero trailing bits. Returns the byte count or
// -1.
long DecodeRaw(std::string_view s, uint8_t* out) {
  // One character left over carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return -1;
  uint8_t* o = out;
  size_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (; i + 4 <= s.size(); i += 4) {
    int a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
    // Valid values are 0 to 63, so the OR is negative exactly when at least one lookup gave -1.
    if ((a | b | c | d) < 0) return -1;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
  }
  size_t rest = s.size() - i;
  if (rest == 2) {
    int a = kTable[p[i]], b = kTable[p[i + 1]];
    // Two characters carry 12 bits for one byte, so the low four bits of b must be zero. "/w" (63,
    // 48) gives 0xFF, while "/x" (63, 49) is refused.
    if ((a | b) < 0 || (b & 0x0f) != 0) return -1;
    *o++ = static_cast<uint8_t>(a << 2 | b >> 4);
  } else if (rest == 3) {
    int a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]];
    // Three characters carry 18 bits for two bytes, which leaves the low two bits of c unused.
    if ((a | b | c) < 0 || (c & 0x03) != 0) return -1;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o += 2;
  }
  return o - out;
}

}  // namespace

std::string EncodeRawBase64(crypto::ByteView data) {
  std::string s;
  s.reserve((data.size() + 2) / 3 * 4);
  Encode(data, false, s);
  return s;
}

std::optional<crypto::Bytes> DecodeRawBase64(std::string_view text) {
  // The buffer is larger than the result can be; the resize below cuts it to the count of bytes
  // written.
  crypto::Bytes out(text.size() * 3 / 4 + 3);
  long n = DecodeRaw(text, out.data());
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string EncodePaddedBase64(crypto::ByteView data) {
  std::string s;
  s.reserve((data.size() + 2) / 3 * 4);
  Encode(data, true, s);
  return s;
}

bool DecodePaddedBase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  // At most two '=' are taken off. "A===" becomes "A=", which the decoder then refuses.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  size_t at = out.size();
  // Grow before taking the pointer, since resize may move the buffer. The bytes already in out
  // stay in front of the new ones.
  out.resize(at + text.size() / 4 * 3);
  long n = DecodeRaw(text.substr(0, text.size() - pad), reinterpret_cast<uint8_t*>(out.data() + at));
  // Going back to the old length leaves the caller's earlier content as it was after a failed
  // decode.
  if (n < 0) {
    out.resize(at);
    return false;
  }
  out.resize(at + static_cast<size_t>(n));
  return true;
}

}  // namespace bk::age
