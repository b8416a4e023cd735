// Builders of handshake bytes and fixture loading for the sniffer tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bk::component::sniffer::testing {

using Buf = std::vector<std::uint8_t>;

// High byte first, keeping only the low 16 bits: 300 becomes 1, 44.
inline void Put16(Buf& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline Buf Extension(std::uint16_t type, const Buf& body) {
  Buf b;
  Put16(b, type);
  Put16(b, body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Nests the lengths, each taken from the finished inner buffer: for "b.test" the name is 6 bytes,
// the entry 9, the extension body 11 and the whole extension 15.
inline Buf ServerName(const std::string& name) {
  Buf entry{0};
  Put16(entry, name.size());
  entry.insert(entry.end(), name.begin(), name.end());
  Buf list;
  Put16(list, entry.size());
  list.insert(list.end(), entry.begin(), entry.end());
  return Extension(0, list);
}

// A ClientHello handshake message with the given extensions (none at all
// when exts is empty and no_ext_block is set).
inline Buf ClientHello(const std::vector<Buf>& exts, std::size_t session_id = 32, std::size_t ciphers = 4,
                       bool no_ext_block = false) {
  Buf body{3, 3};
  body.insert(body.end(), 32, 0xab);
  // The length byte is written as given while at most 32 bytes follow, so a session_id of 33
  // announces one byte more than is there.
  body.push_back(static_cast<std::uint8_t>(session_id));
  body.insert(body.end(), std::min<std::size_t>(session_id, 32), 0x11);
  // ciphers counts bytes, not suites, so an odd value such as 3 gives a list the parser refuses.
  Put16(body, ciphers);
  body.insert(body.end(), ciphers, 0x13);
  body.push_back(1);
  body.push_back(0);
  if (!no_ext_block) {
    Buf all;
    for (const auto& e : exts) all.insert(all.end(), e.begin(), e.end());
    Put16(body, all.size());
    body.insert(body.end(), all.begin(), all.end());
  }
  // Built last because the 24-bit length needs the finished body: 75 bytes with the defaults and
  // no extension block.
  Buf msg{1, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
          static_cast<std::uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message split into TLS handshake records of at most chunk bytes.
inline Buf Records(const Buf& msg, std::size_t chunk = 16384) {
  Buf out;
  // chunk must be above zero, or off never advances.
  for (std::size_t off = 0; off < msg.size(); off += chunk) {
    const std::size_t n = std::min(chunk, msg.size() - off);
    out.insert(out.end(), {22, 3, 1});
    Put16(out, n);
    out.insert(out.end(), msg.begin() + static_cast<std::ptrdiff_t>(off), msg.begin() + static_cast<std::ptrdiff_t>(off + n));
  }
  return out;
}

// A file that cannot be opened gives an empty buffer, not an error, so the caller must check the
// size.
inline Buf Fixture(const std::string& name) {
  std::ifstream f(std::string(BK_SOURCE_DIR) + "/engine/component/sniffer/testdata/" + name, std::ios::binary);
  return Buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace bk::component::sniffer::testing
