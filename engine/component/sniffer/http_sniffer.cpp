/*
 * Finds the host in the first bytes of a cleartext HTTP connection. Input that matches the HTTP/2
 * preface goes to a frame walker with a header decoder, other input to an HTTP/1 parser, and both
 * pass what they find through one host normalizer. No state is kept between calls: the caller
 * passes all bytes from the start each time, and a need answer names the total length to come back
 * with, not the number of extra bytes. Other errors are final for the connection.
 */
#include "engine/component/sniffer/http_sniffer.h"

#include "engine/common/net/addr.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <string_view>

namespace bk::component::sniffer {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::array<std::string_view, 9> kMethods = {"GET",     "POST",    "HEAD",  "PUT",  "DELETE",
                                                      "OPTIONS", "CONNECT", "PATCH", "TRACE"};

Error Need(std::size_t n) { return NeedAtLeast(static_cast<std::int64_t>(n)); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Tells whether the bytes so far could still grow into a method. GE matches GET and is worth
// waiting for, XYZ matches none; anything longer than the seven letters of OPTIONS cannot match.
bool isHTTPMethodPrefix(std::string_view data) {
  for (auto m : kMethods) {
    if (m.size() >= data.size() && EqualFold(m.substr(0, data.size()), data)) return true;
  }
  return false;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Reduces a host with an optional port to a bare lower-case name: Example.COM.:8080 becomes
// example.com. Literal addresses are refused with their own error, since they name no domain.
Result<std::string> parseHost(std::string_view text) {
  if (text.empty()) return Fail(ErrNoClue());
  std::string host;
  if (auto split = net::SplitHostPort(text)) {
    host = split->first;
  } else {
    host = std::string(text);
  }
  // Text without a port fails the split and keeps its brackets, so [::1] must lose them here to be
  // recognized as an address below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (host.empty()) return Fail(ErrNoClue());
  if (net::IpAddr::Parse(host)) return Fail(ErrHostIsIP());
  return host;
}

// Scans from the start of the data, request line included; that line does no harm because the text
// before its first colon is not host. The first Host line decides, even when its value is
// unusable.
Result<std::string> parseHeaderHostH1(std::string_view data) {
  std::size_t pos = 0;
  while (true) {
    const auto crlf = data.find("\r\n", pos);
    // The last line is still incomplete, so even a Host line that looks whole is not used: its
    // value could be cut short.
    if (crlf == std::string_view::npos) return Fail(Need(data.size() + 1));
    std::string_view line = data.substr(pos, crlf - pos);
    pos = crlf + 2;
    // An empty line ends the headers, so no Host can follow and more bytes would not help.
    if (line.empty()) return Fail(ErrNoClue());
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), "host")) {
      return parseHost(TrimSpace(line.substr(colon + 1)));
    }
  }
}

Result<std::string> sniffHTTP1(std::string_view data) {
  const auto space = data.find(' ');
  if (space == std::string_view::npos) {
    if (isHTTPMethodPrefix(data)) return Fail(Need(data.size() + 1));
    return Fail(ErrNotHTTP());
  }
  bool method = false;
  for (auto m : kMethods) method |= EqualFold(m, data.substr(0, space));
  if (!method) return Fail(ErrNotHTTP());
  const auto crlf = data.find("\r\n");
  if (crlf == std::string_view::npos) return Fail(Need(data.size() + 1));
  std::string_view line = data.substr(0, crlf);
  // 14 is the length of GET / HTTP/1.1, the shortest request line with a GET method, a one-byte
  // target and a version.
  if (line.size() < 14) return Fail(ErrNoClue());
  const auto s1 = line.find(' ');
  if (s1 == std::string_view::npos) return Fail(ErrNoClue());
  std::string_view rest = line.substr(s1 + 1);
  const auto s2 = rest.find(' ');
  if (s2 == std::string_view::npos) return Fail(ErrNoClue());
  std::string_view target = rest.substr(0, s2);
  if (target.empty()) return Fail(ErrNoClue());
  // A path or * carries no host, so the Host header has to supply it.
  if (target[0] == '*' || target[0] == '/') return parseHeaderHostH1(data);
  if (auto scheme = target.find("://"); scheme != std::string_view::npos) target.remove_prefix(scheme + 3);
  if (auto cut = target.find_first_of("/?#"); cut != std::string_view::npos) target = target.substr(0, cut);
  if (auto at = target.find('@'); at != std::string_view::npos) target.remove_prefix(at + 1);
  if (auto host = parseHost(target)) return host;
  return parseHeaderHostH1(data);
}

// One HPACK decoder per call, fed fragment by fragment.
class Hpack {
 public:
  Hpack() { ok_ = nghttp2_hd_inflate_new(&inflater_) == 0; }
  ~Hpack() {
    if (inflater_ != nullptr) nghttp2_hd_inflate_del(inflater_);
  }
  Hpack(const Hpack&) = delete;
  Hpack& operator=(const Hpack&) = delete;

  // False on a decoding error.
  bool Feed(Bytes in, bool final) {
    if (!ok_) return false;
    while (true) {
      nghttp2_nv nv;
      int flags = 0;
      const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in.data(), in.size(), final ? 1 : 0);
      if (n < 0) {
        ok_ = false;
        return false;
      }
      in = in.subspan(static_cast<std::size_t>(n));
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        // Copied because the decoder may reuse the memory behind nv on its next call.
        std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":authority") authority = std::move(value);
        if (name == "host") host = std::move(value);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      // An emitted field does not end the loop even when the input is used up; the decoder is
      // called again until it has nothing more to give.
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && in.empty()) break;
    }
    return true;
  }

  std::string authority;
  std::string host;

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
  bool ok_ = false;
};

// Requires that data starts with the full preface. Walks whole frames until a HEADERS frame, then
// decodes its header block as far as bytes are present, so a host can be found before the frame is
// complete.
Result<std::string> sniffHTTP2(Bytes data) {
  Hpack hpack;
  std::size_t off = kPreface.size();
  bool first = true;
  std::optional<std::uint32_t> block_stream;
  while (true) {
    // off moves only to the end of a frame that is fully present, so the subtraction cannot wrap.
    // With the bare 24-byte preface this asks for 33 bytes.
    if (data.size() - off < 9) return Fail(Need(off + 9));
    const std::size_t length = (std::size_t{data[off]} << 16) | (std::size_t{data[off + 1]} << 8) | data[off + 2];
    const std::uint8_t type = data[off + 3];
    const std::uint8_t flags = data[off + 4];
    const std::uint32_t stream = ((std::uint32_t{data[off + 5]} << 24) | (std::uint32_t{data[off + 6]} << 16) |
                                  (std::uint32_t{data[off + 7]} << 8) | data[off + 8]) &
                                 0x7fffffffu;
    // HTTP/2 requires the client to open with SETTINGS (type 4), and it cannot be an
    // acknowledgement because nothing has been received yet.
    if (first && (type != 4 || (flags & 0x1) != 0)) return Fail(ErrNoClue());
    first = false;
    if (length > 16384) return Fail(ErrNoClue());
    // SETTINGS belongs to stream 0 and holds entries of six bytes each; an acknowledgement must be
    // empty.
    if (type == 4 && (stream != 0 || ((flags & 0x1) ? length != 0 : length % 6 != 0))) return Fail(ErrNoClue());
    const std::size_t payload = off + 9;
    const std::size_t frame_end = payload + length;
    const std::size_t avail_end = std::min(frame_end, data.size());
    std::size_t frag_start = 0, frag_end = length;
    if (!block_stream) {
      if (type == 9) return Fail(ErrNoClue());
      if (type != 1) {
        if (data.size() < frame_end) return Fail(Need(frame_end));
        off = frame_end;
        continue;
      }
      if (stream == 0) return Fail(ErrNoClue());
      // From here until the function returns, only CONTINUATION frames (type 9) of this stream are
      // accepted, because a header block may not be interleaved with other frames.
      block_stream = stream;
      if (flags & 0x8) {
        if (length == 0) return Fail(ErrNoClue());
        if (data.size() < payload + 1) return Fail(Need(payload + 1));
        // The first payload byte gives the padding at the end. For a length of 11 with padding 3
        // the fragment spans 1 to 8, and the five priority bytes handled next move its start to 6,
        // leaving two bytes.
        const std::size_t pad = data[payload];
        if (pad >= length) return Fail(ErrNoClue());
        frag_start = 1;
        frag_end = length - pad;
      }
      if (flags & 0x20) {
        if (frag_end < frag_start + 5) return Fail(ErrNoClue());
        frag_start += 5;
      }
    } else if (type != 9 || stream != *block_stream) {
      return Fail(ErrNoClue());
    }
    // Feed what is present of the fragment.
    const std::size_t feed_from = payload + frag_start;
    const std::size_t feed_to = std::min(payload + frag_end, avail_end);
    const bool fed_to_end = feed_to == payload + frag_end;
    // An empty final fragment is still fed, since the decoder must learn that the block has ended.
    if (feed_to > feed_from || (fed_to_end && (flags & 0x4))) {
      const bool final = fed_to_end && (flags & 0x4);
      const bool ok = hpack.Feed(data.subspan(feed_from, feed_to > feed_from ? feed_to - feed_from : 0), final);
      // Checked before the decoding error, so a host decoded ahead of a bad field still counts.
      // Authority wins over host when one feed yields both.
      if (!hpack.authority.empty()) return parseHost(hpack.authority);
      if (!hpack.host.empty()) return parseHost(hpack.host);
      if (!ok) return Fail(ErrNoClue());
    }
    if ((flags & 0x4) && (frag_end == frag_start || fed_to_end)) return Fail(ErrNoClue());
    if (data.size() >= frame_end) {
      off = frame_end;
      continue;
    }
    // The fragment is used up and only padding is missing, so the whole frame can be requested at
    // once.
    if (fed_to_end) return Fail(Need(frame_end));
    if (data.size() < feed_from + 1) return Fail(Need(payload + frag_start + 1));
    return Fail(Need(data.size() + 1));
  }
}

}  // namespace

Result<std::string> SniffHTTP(Bytes data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Must come before the HTTP/1 parser: a lone P also begins POST, and PRI is no method there, so
  // a cut preface would be rejected. Empty input matches too and asks for one byte.
  if (text.size() < kPreface.size() && text == kPreface.substr(0, text.size())) return Fail(Need(text.size() + 1));
  if (text.starts_with(kPreface)) return sniffHTTP2(data);
  return sniffHTTP1(text);
}

}  // namespace bk::component::sniffer
