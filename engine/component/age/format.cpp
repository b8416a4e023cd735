/*
 * Reads and writes the text header of an age file and computes its MAC. The parser moves a cursor
 * over the file line by line: the intro, any number of stanzas, then the closing line with the
 * MAC. The writer stops at "---" so that its caller can compute the MAC over that text and append
 * it. The parsed mac_input is a view into the caller's file buffer, which must outlive the Header.
 */
#include "engine/component/age/format.h"

#include "engine/common/crypto/hkdf.h"
#include "engine/component/age/base64.h"

namespace bk::age {
namespace {

constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr size_t kBytesPerLine = 48;  // 64 columns of base64

// Accepts only visible ASCII characters. The empty string is refused because Split() yields one
// for a doubled or trailing space.
bool ValidArg(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// Empty parts are kept: "a  b" with two spaces gives "a", "" and "b". There is at least one part
// even for an empty line, so parts[0] can be read without a check.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}

Error HeaderError(std::string_view what) { return Error(fmt::format("parsing age header: {}", what)); }

// Base64 as the header uses it; line breaks inside are never accepted.
std::optional<crypto::Bytes> DecodeField(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return DecodeRawBase64(s);
}

}  // namespace

Result<Header> ParseHeader(std::string_view file, size_t& payload_offset) {
  size_t pos = 0;
  // The next line without its newline; false at the end of the data.
  auto next_line = [&](std::string_view& line) {
    size_t nl = file.find('\n', pos);
    // A last line without a newline counts as end of data. A CR is left in the line, where the
    // later checks refuse it.
    if (nl == std::string_view::npos) return false;
    line = file.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };

  std::string_view line;
  if (!next_line(line)) return Fail(HeaderError("failed to read intro: unexpected EOF"));
  // Compares the raw text up to pos, since kIntro includes the newline that next_line() cuts off.
  if (file.substr(0, pos) != kIntro) return Fail(HeaderError("unexpected intro"));

  Header h;
  while (true) {
    size_t line_start = pos;
    if (!next_line(line)) return Fail(HeaderError("failed to read header: unexpected EOF"));
    if (line.starts_with("---")) {
      auto parts = Split(line);
      // The prefix test also lets "----" through; comparing the whole first part refuses it.
      if (parts[0] != "---" || parts.size() != 2) return Fail(HeaderError("malformed closing line"));
      auto mac = DecodeField(parts[1]);
      if (!mac || mac->size() != 32) return Fail(HeaderError("malformed closing line"));
      h.mac = std::move(*mac);
      // The 3 takes in "---" but neither the space nor the MAC after it, just like the text
      // MarshalHeaderWithoutMac() produces.
      h.mac_input = file.substr(0, line_start + 3);
      break;
    }
    if (!line.starts_with("->")) return Fail(HeaderError("unexpected line"));
    auto parts = Split(line);
    if (parts[0] != "->" || parts.size() < 2) return Fail(HeaderError("malformed recipient"));
    // Starts at 1 so that the stanza type is held to the same rule as the arguments.
    for (size_t i = 1; i < parts.size(); ++i) {
      if (!ValidArg(parts[i])) return Fail(HeaderError("malformed recipient"));
    }
    Stanza s;
    s.type = std::string(parts[1]);
    for (size_t i = 2; i < parts.size(); ++i) s.args.emplace_back(parts[i]);
    while (true) {
      if (!next_line(line)) return Fail(HeaderError("failed to read header: unexpected EOF"));
      auto b = DecodeField(line);
      if (!b) return Fail(HeaderError("malformed body line"));
      // 66 characters would decode to 49 bytes and fail here. A 48-byte body is one full line
      // followed by an empty line, which decodes to zero bytes and ends the loop.
      if (b->size() > kBytesPerLine) return Fail(HeaderError("malformed body line: too long"));
      s.body.insert(s.body.end(), b->begin(), b->end());
      // Only the last line of a body is short, and it always exists.
      if (b->size() < kBytesPerLine) break;
    }
    h.stanzas.push_back(std::move(s));
  }
  // Set only on success; pos is now just past the newline of the closing line.
  payload_offset = pos;
  return h;
}

void MarshalHeaderWithoutMac(const std::vector<Stanza>& stanzas, std::string& out) {
  out.append(kIntro);
  for (const auto& s : stanzas) {
    out.append("-> ");
    out.append(s.type);
    for (const auto& a : s.args) {
      out.push_back(' ');
      out.append(a);
    }
    out.push_back('\n');
    std::string b64 = EncodeRawBase64(s.body);
    // A 32-byte body gives 43 characters on one line. An empty body skips this loop and gets its
    // single empty line from the check below, as the parser needs a short line to stop.
    for (size_t i = 0; i < b64.size(); i += 64) {
      out.append(b64, i, 64);
      out.push_back('\n');
    }
    // A body whose last line is full ends with an empty line.
    if (b64.size() % 64 == 0) out.push_back('\n');
  }
  out.append("---");
}

// HKDF with the label "header" derives a separate 32-byte key, so the file key is not used for the
// MAC directly. Encrypt() and Decrypt() both call this, and a changed label would make existing
// files fail the MAC check.
crypto::Bytes HeaderMac(crypto::ByteView file_key, std::string_view mac_input) {
  crypto::SecretArray<32> key;
  crypto::HkdfSha256(file_key, {}, crypto::AsBytes("header"), key.span());
  auto mac = crypto::HmacSha256(key, crypto::AsBytes(mac_input));
  return crypto::Bytes(mac.begin(), mac.end());
}

}  // namespace bk::age
