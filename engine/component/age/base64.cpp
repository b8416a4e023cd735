#include "engine/component/age/base64.h"

#include <array>

namespace bk::age {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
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

// Decodes unpadded text; rejects a dangling character and non-zero
// trailing bits.
template <class Out>
bool DecodeRaw(std::string_view s, Out& out) {
  if (s.size() % 4 == 1) return false;
  size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    int a = kTable[static_cast<uint8_t>(s[i])], b = kTable[static_cast<uint8_t>(s[i + 1])],
        c = kTable[static_cast<uint8_t>(s[i + 2])], d = kTable[static_cast<uint8_t>(s[i + 3])];
    if ((a | b | c | d) < 0) return false;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  size_t rest = s.size() - i;
  if (rest == 2) {
    int a = kTable[static_cast<uint8_t>(s[i])], b = kTable[static_cast<uint8_t>(s[i + 1])];
    if ((a | b) < 0 || (b & 0x0f) != 0) return false;
    out.push_back(static_cast<char>(a << 2 | b >> 4));
  } else if (rest == 3) {
    int a = kTable[static_cast<uint8_t>(s[i])], b = kTable[static_cast<uint8_t>(s[i + 1])],
        c = kTable[static_cast<uint8_t>(s[i + 2])];
    if ((a | b | c) < 0 || (c & 0x03) != 0) return false;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
  }
  return true;
}

}  // namespace

std::string EncodeRawBase64(crypto::ByteView data) {
  std::string s;
  s.reserve((data.size() + 2) / 3 * 4);
  Encode(data, false, s);
  return s;
}

std::optional<crypto::Bytes> DecodeRawBase64(std::string_view text) {
  struct Sink {
    crypto::Bytes& b;
    void push_back(char c) { b.push_back(static_cast<uint8_t>(c)); }
  };
  crypto::Bytes out;
  out.reserve(text.size() * 3 / 4);
  Sink sink{out};
  if (!DecodeRaw(text, sink)) return std::nullopt;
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
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return DecodeRaw(text.substr(0, text.size() - pad), out);
}

}  // namespace bk::age
