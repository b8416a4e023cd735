// Wraps PCRE2's 8-bit library, whose header needs the code unit width defined before it is
// included. Compiled code is shared between threads, while match contexts belong to one thread and
// pick up the process-wide limits through Refresh before each use. Find turns a match error into
// "no match", whereas FindAllIndex and ReplaceAll hand it to the caller.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/rules/common/regexp.h"

#include "engine/log/log.h"

#include <pcre2.h>

#include <optional>

namespace bk::rules::common {
namespace {

// Shared by all expressions and threads. The two values are stored and loaded separately, so a
// match that runs during SetLimits may see one new and one old limit.
std::atomic<std::uint32_t> g_match_limit{1'000'000};
std::atomic<std::uint32_t> g_depth_limit{10'000};

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  // Negative when the code is unknown or the buffer too small; otherwise the length without the
  // closing zero.
  if (n < 0) return fmt::format("regexp error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// One match context and one match block per thread, reused across calls.
struct ThreadState {
  pcre2_match_context* ctx = nullptr;
  pcre2_match_data* data = nullptr;
  std::uint32_t match_limit = 0;
  std::uint32_t depth_limit = 0;
  ThreadState() {
    ctx = pcre2_match_context_create(nullptr);
    // One offset pair is enough for Find, which only needs a yes or no. FindAllIndex allocates a
    // block with room for all groups.
    data = pcre2_match_data_create(1, nullptr);
  }
  ~ThreadState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(ctx);
  }
  void Refresh() {
    const auto m = g_match_limit.load(std::memory_order_relaxed);
    const auto d = g_depth_limit.load(std::memory_order_relaxed);
    // The context is touched only when a limit differs from the one this state last applied.
    if (m != match_limit || d != depth_limit) {
      pcre2_set_match_limit(ctx, m);
      pcre2_set_depth_limit(ctx, d);
      match_limit = m;
      depth_limit = d;
    }
  }
};

}  // namespace

void Regexp::SetLimits(std::uint32_t match_limit, std::uint32_t depth_limit) {
  g_match_limit.store(match_limit);
  g_depth_limit.store(depth_limit);
}

Result<RegexpPtr> Regexp::Compile(std::string_view pattern, bool caseless) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_MATCH_INVALID_UTF, broken UTF-8 in the subject does not fail the match; the bad
  // bytes just match nothing.
  std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                                   &offset, nullptr);
  if (code == nullptr) {
    return Failf("error parsing regexp: {} at offset {}: `{}`", ErrorText(err), offset, pattern);
  }
  // JIT is an optimisation; without it the interpreter runs the same limits.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // The constructor is private, which rules out make_shared. Once code_ is set, the destructor
  // frees the compiled code.
  std::shared_ptr<Regexp> re(new Regexp());
  re->source_ = std::string(pattern);
  re->code_ = code;
  return re;
}

Regexp::~Regexp() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regexp::Find(std::string_view subject) const {
  thread_local ThreadState ts;
  ts.Refresh();
  const int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, ts.data, ts.ctx);
  if (rc >= 0) return true;  // 0: matched, ovector too small for the groups
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // The atomic exchange lets only the first failure log, even when several threads fail at once.
  if (!limit_logged_.exchange(true)) {
    log::Warnln("[Rule] regexp `{}` gave up on a match: {}", source_, ErrorText(rc));
  }
  return false;
}

int Regexp::GroupNumber(std::string_view name) const {
  // PCRE2 wants a zero-terminated name, which a string_view does not promise.
  const std::string n(name);
  const int rc = pcre2_substring_number_from_name(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return rc < 0 ? -1 : rc;
}

Result<std::vector<Regexp::MatchOffsets>> Regexp::FindAllIndex(std::string_view subject) const {
  thread_local ThreadState ts;
  ts.Refresh();
  auto* code = static_cast<pcre2_code*>(code_);
  // Sized from the pattern's group count, and freed on the early error return as well.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  const auto* subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::vector<MatchOffsets> out;
  PCRE2_SIZE start = 0;
  std::optional<PCRE2_SIZE> prev_end;
  // For a* on "baaac" the scan finds 0-0, steps to 1, finds 1-4, drops the empty match at 4
  // because it touches the previous end, and finds 5-5. The result is 0-0, 1-4, 5-5. The bound
  // includes the subject's size so that an empty match at the very end is found.
  while (start <= subject.size()) {
    const int rc = pcre2_match(code, subj, subject.size(), start, 0, data.get(), ts.ctx);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return Failf("regexp `{}` gave up on a match: {}", source_, ErrorText(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    MatchOffsets m;
    m.reserve(pairs * 2);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      // rc is one more than the highest group that took part. For (a)|(b) on "a" it is 2, so group
      // 2 is reported as -1, -1.
      const bool unset = ov[2 * i] == PCRE2_UNSET || i >= static_cast<std::uint32_t>(rc);
      m.push_back(unset ? -1 : static_cast<std::ptrdiff_t>(ov[2 * i]));
      m.push_back(unset ? -1 : static_cast<std::ptrdiff_t>(ov[2 * i + 1]));
    }
    const PCRE2_SIZE begin = ov[0];
    const PCRE2_SIZE end = ov[1];
    // An empty match right behind the previous match is not a match of its own.
    if (end > begin || !prev_end || *prev_end != begin) out.push_back(std::move(m));
    prev_end = end;
    start = end;
    if (end == begin) {
      if (start >= subject.size()) break;
      // Steps over one whole UTF-8 character, so that the next match does not start inside it:
      // past the two bytes C3 A9 at 0, start becomes 1 and then 2, as A9 & C0 is 80.
      ++start;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    }
  }
  return out;
}

Result<std::string> Regexp::ReplaceAll(std::string_view subject, std::string_view replacement) const {
  thread_local ThreadState ts;
  ts.Refresh();
  auto* code = static_cast<pcre2_code*>(code_);
  const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNKNOWN_UNSET | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                                PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  // A first guess at the size. Replacing each "a" of "aaa" with ten characters gets 3 + 10 + 16 =
  // 29 bytes but needs 30 and a closing zero; the first call then reports 31 in len, and the
  // second fits.
  std::string out(subject.size() + replacement.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                                    nullptr, ts.ctx, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                    replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(len, '\0');
      continue;
    }
    if (rc < 0) return Failf("regexp `{}`: {}", source_, ErrorText(rc));
    // On success len leaves out the closing zero.
    out.resize(len);
    return out;
  }
  return Failf("regexp `{}`: {}", source_, ErrorText(PCRE2_ERROR_NOMEMORY));
}

}  // namespace bk::rules::common
