/*
 * Pulls the server name out of a TLS ClientHello that may still be arriving. SniffTLS strips the
 * record headers, joins the payloads and runs ReadClientHello on the joined bytes after each
 * record. ReadClientHello walks one handshake message by offsets. Both tell input that can never
 * match from input that is merely short: the latter fails with NeedAtLeast and a total byte count,
 * which SniffTLS converts from message bytes to stream bytes.
 */
#include "engine/component/sniffer/tls_sniffer.h"

#include <algorithm>
#include <vector>

namespace bk::component::sniffer {

namespace {

std::size_t U16(Bytes d, std::size_t at) { return (std::size_t{d[at]} << 8) | d[at + 1]; }

}  // namespace

Result<std::string> ReadClientHello(Bytes data) {
  if (data.empty()) return Fail(NeedAtLeast(1));
  if (data[0] != 1) return Fail(ErrNotClientHello());
  if (data.size() < 4) return Fail(NeedAtLeast(4));
  const std::size_t end = ((std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | data[3]) + 4;
  const std::size_t present = std::min(data.size(), end);
  // Fails when the message cannot hold n bytes, asks for them when it can.
  auto require = [&](std::size_t n) -> Status {
    if (end < n) return Fail(ErrNotClientHello());
    if (present < n) return Fail(NeedAtLeast(static_cast<std::int64_t>(n)));
    return Ok();
  };
  // Offset 38 follows the 4-byte header, 2-byte version and 32-byte random, so 39 bytes reach the
  // session id length.
  BK_CHECK(require(39));
  const std::size_t s = data[38];
  if (s > 32) return Fail(ErrNotClientHello());
  BK_CHECK(require(39 + s));
  BK_CHECK(require(41 + s));
  const std::size_t c = U16(data, 39 + s);
  if (c % 2 != 0) return Fail(ErrNotClientHello());
  BK_CHECK(require(41 + s + c));
  BK_CHECK(require(42 + s + c));
  // x is where the length of the extension block starts: with s = 32, c = 4 and one compression
  // byte, 42 + 32 + 4 + 1 = 79.
  const std::size_t x = 42 + s + c + data[41 + s + c];
  BK_CHECK(require(x));
  if (x == end) return Fail(ErrNotClientHello());
  BK_CHECK(require(x + 2));
  if (x + 2 + U16(data, x) != end) return Fail(ErrNotClientHello());

  for (std::size_t pos = x + 2; pos < end;) {
    BK_CHECK(require(pos + 4));
    const std::size_t type = U16(data, pos);
    const std::size_t ext_end = pos + 4 + U16(data, pos + 2);
    if (ext_end > end) return Fail(ErrNotClientHello());
    if (type != 0) {
      // If the last extension is of another type, its header settles the answer, so its body is
      // not waited for.
      if (ext_end == end) return Fail(ErrNotTLS());
      if (present < ext_end) return Fail(NeedAtLeast(static_cast<std::int64_t>(ext_end)));
      pos = ext_end;
      continue;
    }
    if (ext_end - pos - 4 < 2) return Fail(ErrNotClientHello());
    BK_CHECK(require(pos + 6));
    const std::size_t list_end = pos + 6 + U16(data, pos + 4);
    if (list_end != ext_end) return Fail(ErrNotClientHello());
    for (std::size_t entry = pos + 6; entry < list_end;) {
      BK_CHECK(require(entry + 3));
      const std::size_t entry_end = entry + 3 + U16(data, entry + 1);
      // Also catches an entry header that runs past the list, since entry_end is at least entry +
      // 3.
      if (entry_end > list_end) return Fail(ErrNotClientHello());
      if (present < entry_end) return Fail(NeedAtLeast(static_cast<std::int64_t>(entry_end)));
      if (data[entry] == 0) {
        std::string name(reinterpret_cast<const char*>(data.data()) + entry + 3, entry_end - entry - 3);
        if (!name.empty() && name.back() == '.') return Fail(ErrNotClientHello());
        return name;
      }
      entry = entry_end;
    }
    pos = ext_end;
  }
  return Fail(ErrNotTLS());
}

Result<std::string> SniffTLS(Bytes data) {
  std::size_t off = 0;
  std::vector<std::uint8_t> assembled;
  while (data.size() - off >= 5) {
    if (data[off] != 22 || data[off + 1] != 3) return Fail(ErrNotTLS());
    const std::size_t len = U16(data, off + 3);
    if (len > 16384) return Fail(ErrNotTLS());
    if (len == 0) return Fail(ErrNotClientHello());
    const std::size_t rec_end = off + 5 + len;
    const std::size_t present_end = std::min(rec_end, data.size());
    assembled.insert(assembled.end(), data.begin() + static_cast<std::ptrdiff_t>(off + 5),
                     data.begin() + static_cast<std::ptrdiff_t>(present_end));
    auto name = ReadClientHello(assembled);
    if (name) return name;
    auto need = NeedLength(name.error());
    if (!need) return name;
    if (present_end < rec_end) {
      // The parser counts message bytes. With 100 of 512 payload bytes held and 101 wanted, 1 is
      // missing, so 105 + 1 = 106 stream bytes are asked for. The cap stops at the record's end,
      // where another header would follow.
      const auto missing_parser = static_cast<std::size_t>(*need) - assembled.size();
      return Fail(NeedAtLeast(static_cast<std::int64_t>(present_end + std::min(rec_end - present_end, missing_parser))));
    }
    // off moves only past records that are wholly present, so data.size() - off cannot wrap.
    off = rec_end;
  }
  return Fail(NeedAtLeast(static_cast<std::int64_t>(off + 5)));
}

}  // namespace bk::component::sniffer
