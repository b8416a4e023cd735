/*
 * Writes bytes as a readable prefix, the separator '1', a character per 5-bit group and six
 * checksum characters, and reads such text back. Both directions run the lower-case prefix and the
 * groups through the same polynomial checksum: encoding solves for the last six groups, decoding
 * expects the result 1. Working buffers are wiped before returning because the payload may be a
 * secret key, so a new early return has to wipe them as well.
 */
#include "engine/component/age/bech32.h"

#include <cctype>

namespace bk::age {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Feeds the values one by one into a 30-bit remainder. The five bits about to be shifted out
// choose which generator constants are XORed in.
uint32_t Polymod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    // Masking to 25 bits first keeps the shifted state within 30 bits.
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Yields the high three bits of each character, a zero, then the low five bits of each: "a" (0x61)
// becomes 3, 0, 1.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void WipeString(std::string& s) { crypto::Wipe(s.data(), s.size()); }

}  // namespace

Result<std::string> Bech32Encode(std::string_view hrp, crypto::ByteView data) {
  if (hrp.empty()) return Fail("invalid HRP: empty");
  for (char c : hrp) {
    if (c < 33 || c > 126) return Fail("invalid HRP character");
  }
  std::string lower_hrp = Lower(hrp);
  // A prefix without letters equals both of its converted forms; it counts as lower case and is
  // not mixed.
  bool upper = Upper(hrp) == hrp && lower_hrp != hrp;
  if (!upper && lower_hrp != hrp) return Fail("mixed case HRP");

  std::vector<uint8_t> values;
  uint32_t acc = 0;
  int bits = 0;
  // Bits gather in acc and leave in groups of five, highest first. 0xFF gives 31 with three bits
  // left, which the line after the loop pads to 28. Old bits higher up in acc do no harm, as the
  // mask drops them.
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) values.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));

  std::vector<uint8_t> chk_in = HrpExpand(lower_hrp);
  chk_in.insert(chk_in.end(), values.begin(), values.end());
  // Six zero groups hold the place of the checksum. XORing the remainder with 1 gives the groups
  // that bring the whole sequence to 1, the value the decoder tests for.
  chk_in.insert(chk_in.end(), 6, 0);
  uint32_t mod = Polymod(chk_in) ^ 1;
  // Sized up front so no partial copy of a secret is left behind by growth.
  std::string out;
  out.reserve(lower_hrp.size() + 1 + values.size() + 6);
  out.append(lower_hrp).push_back('1');
  for (uint8_t v : values) out.push_back(kCharset[v]);
  // The checksum is written from its top group down, with shifts of 25, 20 and so on to 0.
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  crypto::Wipe(values.data(), values.size());
  crypto::Wipe(chk_in.data(), chk_in.size());
  if (upper) {
    std::string up = Upper(out);
    WipeString(out);
    return up;
  }
  return out;
}

Result<Bech32Decoded> Bech32Decode(std::string_view text) {
  std::string lower = Lower(text);
  std::string upper = Upper(text);
  // Mixed means different from both conversions, so text without any letters passes.
  bool mixed = lower != text && upper != text;
  WipeString(upper);
  if (mixed) {
    WipeString(lower);
    return Fail("mixed case");
  }
  // The last '1' is the separator: the data alphabet has no '1', but the prefix may contain one.
  auto pos = lower.rfind('1');
  // The prefix needs at least one character and the checksum six. "a12uel5l" has pos 1 and size 8,
  // so it just passes with empty data.
  if (pos == std::string::npos || pos < 1 || pos + 7 > lower.size()) {
    WipeString(lower);
    return Fail("separator '1' at invalid position");
  }
  for (size_t i = 0; i < pos; ++i) {
    if (lower[i] < 33 || lower[i] > 126) {
      WipeString(lower);
      return Fail("invalid character in human-readable part");
    }
  }
  std::vector<uint8_t> values;
  values.reserve(lower.size() - pos - 1);
  bool bad = false;
  for (size_t i = pos + 1; i < lower.size(); ++i) {
    // The length 32 leaves out the terminating NUL of kCharset, so a NUL in the text is not taken
    // for a data character.
    const char* p = std::char_traits<char>::find(kCharset, 32, lower[i]);
    if (p == nullptr) {
      bad = true;
      break;
    }
    values.push_back(static_cast<uint8_t>(p - kCharset));
  }
  // Starts out as the failure for a bad character, so that each outcome from here on reaches the
  // wiping at the end.
  Result<Bech32Decoded> result = Fail("invalid character in data part");
  if (!bad) {
    std::vector<uint8_t> chk_in = HrpExpand(std::string_view(lower).substr(0, pos));
    chk_in.insert(chk_in.end(), values.begin(), values.end());
    if (Polymod(chk_in) != 1) {
      result = Fail("invalid checksum");
    } else {
      // Back from 5-bit groups; leftover bits must be fewer than 5 and zero.
      crypto::Bytes data;
      uint32_t acc = 0;
      int bits = 0;
      // Stops before the six checksum groups; adding 6 to i avoids the unsigned underflow that
      // subtracting from a short size would cause.
      for (size_t i = 0; i + 6 < values.size(); ++i) {
        acc = (acc << 5) | values[i];
        bits += 5;
        if (bits >= 8) {
          bits -= 8;
          data.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
        }
      }
      // The shift leaves just the unused low bits in the byte. Groups 31 and 28 give 0xFF with two
      // zero bits over, which is accepted.
      if (bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0) {
        result = Fail("invalid padding");
      } else {
        // The prefix is cut from the original text to keep its case; pos still fits, as lowering
        // does not change the length.
        result = Bech32Decoded{std::string(text.substr(0, pos)), crypto::SecretBytes(data)};
      }
      crypto::Wipe(data);
    }
    crypto::Wipe(chk_in.data(), chk_in.size());
  }
  crypto::Wipe(values.data(), values.size());
  WipeString(lower);
  return result;
}

}  // namespace bk::age
