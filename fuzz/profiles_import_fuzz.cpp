// Runs a downloaded profile through the import's decoding and repairs and
// checks what must hold for any input: bounded output, valid UTF-8 after
// the replacement, no tab left in an indentation, and repairs that are
// stable when applied again.
#include "core/profile_import.h"
#include "engine/common/text/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool tabInIndentation(const std::string& s) {
  bool lineStart = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n' || c == '\r') {
      lineStart = true;
      continue;
    }
    if (lineStart && c == '\t') return true;
    if (c != ' ') lineStart = false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bk::core;
  std::string in(reinterpret_cast<const char*>(data), size);

  std::string plain = decompressProfile(in, {"gzip", "deflate"});
  if (plain.size() > kMaxDecompressedProfile && plain != in) std::abort();

  if (!bk::text::ValidUTF8(replaceInvalidUTF8(in))) std::abort();

  std::string tabs = patchYamlTabs(in);
  if (tabInIndentation(tabs)) std::abort();
  if (in.find('\t') == std::string::npos && tabs != in) std::abort();

  std::string quoted = quoteHexShortIds(in);
  if (quoteHexShortIds(quoted) != quoted) std::abort();

  (void)patchGeodataMode(in);
  (void)validateProfileShape(in);
  return 0;
}
