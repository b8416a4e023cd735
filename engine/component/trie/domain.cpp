/*
 * Checks a domain pattern and cuts it into lower-cased labels for the trie and the set builder.
 * ValidAndSplitDomain tests the ends of the raw text first, then folds case, splits at dots and
 * judges each label. A failure quotes the input as it was given and wraps ErrInvalidDomain.
 */
#include "engine/component/trie/domain.h"

#include "engine/common/text/quote.h"
#include "engine/common/text/utf8.h"
#include "engine/component/trie/unicode.h"

namespace bk::component::trie {

const Error& ErrInvalidDomain() {
  static const Error e("invalid domain");
  return e;
}

namespace {

Error DomainError(std::string_view domain, std::string_view reason) {
  return Error::WithCause(fmt::format("invalid domain {}: {}", text::Quote(domain), reason), ErrInvalidDomain());
}

// s must not be empty. Steps back over at most three continuation bytes, the most a UTF-8 sequence
// has: for C3 A9 it goes from index 1 to 0 and decodes width 2. A rune that stops short of the end
// means broken bytes and gives kRuneError.
char32_t LastRune(std::string_view s) {
  std::size_t start = s.size() - 1;
  for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i) --start;
  auto r = text::DecodeRune(s.substr(start));
  if (start + r.width != s.size()) return text::kRuneError;
  return r.value;
}

}  // namespace

Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (domain.empty()) return Fail(DomainError(domain, "domain is empty"));
  if (domain.back() == '.') return Fail(DomainError(domain, "trailing dot is not allowed"));
  if (IsSpaceRune(text::DecodeRune(domain).value)) {
    return Fail(DomainError(domain, "leading whitespace is not allowed"));
  }
  if (IsSpaceRune(LastRune(domain))) return Fail(DomainError(domain, "trailing whitespace is not allowed"));

  std::string lower = IsASCII(domain) ? ToLowerASCII(domain) : ToLowerUnicode(domain);
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = lower.find('.', start);
    if (dot == std::string::npos) {
      labels.emplace_back(lower.substr(start));
      break;
    }
    labels.emplace_back(lower.substr(start, dot - start));
    start = dot + 1;
  }
  if (labels.size() == 1 && labels[0].empty()) return Fail(DomainError(domain, "domain is empty"));
  // The first label may be empty, as in ".example.com"; "a..b" fails with label 2, counted from 1.
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return Fail(DomainError(domain, fmt::format("label {} is empty", i + 1)));
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& l = labels[i];
    if (l.find('+') != std::string::npos) {
      if (l != "+") {
        return Fail(DomainError(domain, fmt::format("\"+\" wildcard must occupy the entire label {}", i + 1)));
      }
      // The label is exactly "+" by now, so only its place is judged: "a.+.com" fails here, a lone
      // "+" on the next test.
      if (i != 0) return Fail(DomainError(domain, "\"+\" wildcard is only allowed in the first label"));
      if (labels.size() == 1) return Fail(DomainError(domain, "\"+\" wildcard must be followed by another label"));
    }
    // Unlike "+", a "*" may stand in any label, even alone; "a*.com" fails.
    if (l.find('*') != std::string::npos && l != "*") {
      return Fail(DomainError(domain, fmt::format("\"*\" wildcard must occupy the entire label {}", i + 1)));
    }
  }
  return labels;
}

}  // namespace bk::component::trie
