/*
 * Encodes and decodes the MessagePack subset used for cache records. The writer appends to one
 * growing buffer, choosing the shortest head that fits a length. The reader moves a position
 * through a borrowed span, and its reads go through byte and take, the two places that check for
 * the end of data. A failed read doesn't move the position back, so a caller can't retry the same
 * value as another type.
 */
#include "engine/component/profile/cachefile/msgpack.h"

namespace bk::component::profile::cachefile::msgpack {

// Most significant byte first, as MessagePack requires: be(0x0102, 2) appends 01 02.
void Writer::be(std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Picks the smallest head for n. A zero fix or c8 means the type has no such form: a map of 15 is
// the single byte 0x8f, while a map of 16 goes straight to 0xde 00 10. The or with n works because
// fix has its low bits clear up to fixMax.
void Writer::head(std::uint8_t fix, std::uint8_t c8, std::uint8_t c16, std::uint8_t c32, std::size_t n,
                  std::size_t fixMax) {
  if (fix != 0 && n <= fixMax) {
    out_.push_back(static_cast<std::uint8_t>(fix | n));
  } else if (c8 != 0 && n <= 0xFF) {
    out_.push_back(c8);
    be(n, 1);
  } else if (n <= 0xFFFF) {
    out_.push_back(c16);
    be(n, 2);
  } else {
    out_.push_back(c32);
    be(n, 4);
  }
}

void Writer::Map(std::size_t n) { head(0x80, 0, 0xde, 0xdf, n, 15); }

void Writer::Str(std::string_view s) {
  head(0xa0, 0xd9, 0xda, 0xdb, s.size(), 31);
  out_.insert(out_.end(), s.begin(), s.end());
}

// Byte strings have no one-byte head, so even an empty one is written as c4 00.
void Writer::Bin(std::span<const std::uint8_t> b) {
  head(0, 0xc4, 0xc5, 0xc6, b.size(), 0);
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::Timestamp(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t nsec = ns % 1'000'000'000;
  // Division rounds toward zero, but the format wants nanoseconds from 0 up. For -1ns, sec 0 and
  // nsec -1 become sec -1 and nsec 999999999.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  if (sec >= 0 && (static_cast<std::uint64_t>(sec) >> 34) == 0) {
    // Nanoseconds take the upper 30 bits and seconds the lower 34. If the upper half is zero,
    // there are no nanoseconds and the seconds fit 32 bits, so four bytes are enough.
    std::uint64_t v = (static_cast<std::uint64_t>(nsec) << 34) | static_cast<std::uint64_t>(sec);
    if ((v & 0xFFFFFFFF00000000ULL) == 0) {
      out_.push_back(0xd6);
      out_.push_back(0xff);
      be(v, 4);
    } else {
      out_.push_back(0xd7);
      out_.push_back(0xff);
      be(v, 8);
    }
    return;
  }
  // For times before 1970 or from 2^34 seconds on: length 12, type -1, nanoseconds, then the
  // seconds in two's complement.
  out_.push_back(0xc7);
  out_.push_back(12);
  out_.push_back(0xff);
  be(static_cast<std::uint64_t>(nsec), 4);
  be(static_cast<std::uint64_t>(sec), 8);
}

Result<std::uint8_t> Reader::byte() {
  if (pos_ >= in_.size()) return Fail("msgpack: unexpected end of data");
  return in_[pos_++];
}

Result<std::uint64_t> Reader::be(int bytes) {
  BK_TRY(auto s, take(static_cast<std::size_t>(bytes)));
  std::uint64_t v = 0;
  for (auto b : s) v = (v << 8) | b;
  return v;
}

Result<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  // Compares with what is left rather than adding n to pos_, since a huge n from the file could
  // wrap the sum. pos_ never passes the size, so the subtraction can't wrap.
  if (in_.size() - pos_ < n) return Fail("msgpack: unexpected end of data");
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// Gives the number of pairs the head claims, not checked against the data left; the caller reads a
// key and a value for each.
Result<std::size_t> Reader::Map() {
  BK_TRY(auto c, byte());
  if ((c & 0xf0) == 0x80) return static_cast<std::size_t>(c & 0x0f);
  if (c == 0xde) return be(2);
  if (c == 0xdf) return be(4);
  return Failf("msgpack: invalid code={:x} decoding map length", c);
}

// Takes text and byte-string heads alike, which is what lets Bin build on it.
Result<std::string> Reader::Str() {
  BK_TRY(auto c, byte());
  std::uint64_t n = 0;
  if ((c & 0xe0) == 0xa0) {
    n = c & 0x1f;
  } else if (c == 0xd9 || c == 0xc4) {
    BK_TRY(n, be(1));
  } else if (c == 0xda || c == 0xc5) {
    BK_TRY(n, be(2));
  } else if (c == 0xdb || c == 0xc6) {
    BK_TRY(n, be(4));
  } else {
    return Failf("msgpack: invalid code={:x} decoding string/bytes length", c);
  }
  // The length is checked before the string is made, so a false one fails without a large
  // allocation.
  BK_TRY(auto s, take(n));
  return std::string(s.begin(), s.end());
}

Result<std::vector<std::uint8_t>> Reader::Bin() {
  BK_TRY(auto s, Str());
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

Result<SysTime> Reader::Timestamp() {
  BK_TRY(auto c, byte());
  std::uint64_t len = 0;
  if (c == 0xd6) len = 4;
  else if (c == 0xd7) len = 8;
  else if (c == 0xc7) {
    BK_TRY(len, be(1));
  } else {
    return Failf("msgpack: invalid code={:x} decoding time", c);
  }
  BK_TRY(auto type, byte());
  if (type != 0xff) return Failf("msgpack: invalid extension type {} decoding time", static_cast<int>(type));
  std::int64_t sec = 0, nsec = 0;
  if (len == 4) {
    BK_TRY(auto v, be(4));
    sec = static_cast<std::int64_t>(v);
  } else if (len == 8) {
    BK_TRY(auto v, be(8));
    nsec = static_cast<std::int64_t>(v >> 34);
    sec = static_cast<std::int64_t>(v & ((1ULL << 34) - 1));
  } else if (len == 12) {
    BK_TRY(auto n, be(4));
    BK_TRY(auto s, be(8));
    nsec = static_cast<std::int64_t>(n);
    sec = static_cast<std::int64_t>(s);
  } else {
    return Failf("msgpack: invalid ext len={} decoding time", len);
  }
  // The 30-bit field can hold up to 1073741823, so an encoded value may exceed a full second.
  if (nsec >= 1'000'000'000) return Fail("msgpack: invalid nanoseconds in time");
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

Status Reader::Skip() { return skip(0); }

Status Reader::skip(int depth) {
  // Nesting comes from the file: bound it rather than the stack.
  if (depth > 32) return Fail("msgpack: nesting too deep");
  BK_TRY(auto c, byte());
  // Children are skipped one level deeper. A false count ends early, because each child needs at
  // least one byte.
  auto skipN = [&](std::size_t n) -> Status {
    for (std::size_t i = 0; i < n; ++i) BK_CHECK(skip(depth + 1));
    return Ok();
  };
  auto takeN = [&](std::uint64_t n) -> Status {
    BK_CHECK(take(n));
    return Ok();
  };
  // Small integers, nil and booleans are complete in their single code byte.
  if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) return Ok();
  if ((c & 0xf0) == 0x80) return skipN(2 * (c & 0x0f));
  if ((c & 0xf0) == 0x90) return skipN(c & 0x0f);
  if ((c & 0xe0) == 0xa0) return takeN(c & 0x1f);
  switch (c) {
    case 0xc4: case 0xd9: { BK_TRY(auto n, be(1)); return takeN(n); }
    case 0xc5: case 0xda: { BK_TRY(auto n, be(2)); return takeN(n); }
    case 0xc6: case 0xdb: { BK_TRY(auto n, be(4)); return takeN(n); }
    // Extension lengths leave out the type byte, hence the extra one here and in the fixed sizes
    // below: 0xd6 has 4 data bytes and skips 5.
    case 0xc7: { BK_TRY(auto n, be(1)); return takeN(n + 1); }
    case 0xc8: { BK_TRY(auto n, be(2)); return takeN(n + 1); }
    case 0xc9: { BK_TRY(auto n, be(4)); return takeN(n + 1); }
    case 0xca: case 0xce: case 0xd2: return takeN(4);
    case 0xcb: case 0xcf: case 0xd3: return takeN(8);
    case 0xcc: case 0xd0: return takeN(1);
    case 0xcd: case 0xd1: return takeN(2);
    case 0xd4: return takeN(2);
    case 0xd5: return takeN(3);
    case 0xd6: return takeN(5);
    case 0xd7: return takeN(9);
    case 0xd8: return takeN(17);
    case 0xdc: { BK_TRY(auto n, be(2)); return skipN(n); }
    case 0xdd: { BK_TRY(auto n, be(4)); return skipN(n); }
    // A map holds a key and a value per pair, so n pairs are 2n values.
    case 0xde: { BK_TRY(auto n, be(2)); return skipN(2 * n); }
    case 0xdf: { BK_TRY(auto n, be(4)); return skipN(2 * n); }
    default: return Failf("msgpack: invalid code={:x}", c);
  }
}

}  // namespace bk::component::profile::cachefile::msgpack
