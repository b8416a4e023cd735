// Helpers for the crypto tests: hex and the shared vector files.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "engine/common/crypto/bytes.h"

namespace bk::crypto::testing {

// Accepts both letter cases and takes digits in pairs: "0aFF" gives 0x0a, 0xff. A trailing
// unpaired digit is dropped.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

// Output is lower-case, so expected strings compared with it must be lower-case too.
inline std::string ToHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline std::string TestDataPath(std::string_view rel) {
  return std::string(BK_SOURCE_DIR) + "/../shared/testdata/" + std::string(rel);
}

// A file that cannot be opened reads as an empty string, so callers have to check that they got
// data.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace bk::crypto::testing
