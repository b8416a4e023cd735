/*
 * Turns binary data into armored text and back. Encoding makes one base64 string and cuts it into
 * lines between the two marker lines. Decoding moves a single cursor through the text: blank
 * lines, the begin line, full data lines, at most one short line, the end line, then trailing
 * white space. Two lambdas share that cursor, so the trailing check is valid only right after the
 * end line was read.
 */
#include "engine/component/age/armor.h"

#include "engine/common/crypto/bytes.h"
#include "engine/component/age/base64.h"

namespace bk::age {
namespace {

constexpr size_t kColumns = 64;
// 64 characters are 16 groups of 4, and each group holds 3 bytes, so a full line decodes to 48
// bytes.
constexpr size_t kBytesPerLine = kColumns / 4 * 3;
constexpr size_t kMaxWhitespace = 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool AllSpace(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

Error ArmorError(std::string_view what) { return Error(fmt::format("armor: {}", what)); }

}  // namespace

std::string ArmorEncode(std::string_view data) {
  std::string b64 = EncodePaddedBase64(crypto::AsBytes(data));
  std::string out;
  out.reserve(b64.size() + b64.size() / kColumns + kArmorHeader.size() + kArmorFooter.size() + 4);
  out.append(kArmorHeader);
  out.push_back('\n');
  // append() stops at the end of b64, so the last line may be short. Empty data gives no lines at
  // all.
  for (size_t i = 0; i < b64.size(); i += kColumns) {
    out.append(b64, i, kColumns);
    out.push_back('\n');
  }
  out.append(kArmorFooter);
  out.push_back('\n');
  return out;
}

Result<std::string> ArmorDecode(std::string_view text) {
  size_t pos = 0;
  // The next line without LF or CRLF; false at the end of the text.
  auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Just one CR is removed; a second one stays in the line and makes a marker or base64 line
    // fail.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
  };
  auto trailing_ok = [&]() -> Status {
    std::string_view rest = text.substr(pos);
    // Looking at 1024 characters is enough, because the next check refuses any rest that long or
    // longer.
    if (!AllSpace(rest.substr(0, kMaxWhitespace))) return Fail(ArmorError("trailing data after armored file"));
    if (rest.size() >= kMaxWhitespace) return Fail(ArmorError("too much trailing whitespace"));
    return Ok();
  };

  std::string_view line;
  size_t skipped = 0;
  while (true) {
    if (!next_line(line)) return Fail(ArmorError("unexpected EOF"));
    if (AllSpace(line)) {
      // The added 1 stands for the newline, so empty lines use up the limit too: 1024 of them
      // pass, one more fails.
      skipped += line.size() + 1;
      if (skipped > kMaxWhitespace) return Fail(ArmorError("too much leading whitespace"));
      continue;
    }
    if (line != kArmorHeader) return Fail(ArmorError("invalid first line"));
    break;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  while (true) {
    if (!next_line(line)) return Fail(ArmorError("unexpected EOF"));
    if (line == kArmorFooter) {
      BK_CHECK(trailing_ok());
      return out;
    }
    // DecodePaddedBase64 accepts empty text as zero bytes, so without this check an empty line
    // would count as the short last line.
    if (line.empty()) return Fail(ArmorError("empty line"));
    if (line.size() > kColumns) return Fail(ArmorError("column limit exceeded"));
    size_t before = out.size();
    if (!DecodePaddedBase64(line, out)) return Fail(ArmorError("invalid base64"));
    if (out.size() - before < kBytesPerLine) {
      // A short line is the last one.
      if (!next_line(line)) return Fail(ArmorError("unexpected EOF"));
      if (line != kArmorFooter) return Fail(ArmorError("invalid closing line"));
      BK_CHECK(trailing_ok());
      return out;
    }
  }
}

}  // namespace bk::age
