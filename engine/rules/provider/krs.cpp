/*
 * Converts rule sets to and from the binary KRS form. RulesKrsParse decompresses a file, checks
 * magic, behaviour, count and extra length in that order, then hands the rest to the strategy's
 * FromKrs. KrsPlain writes the same layout uncompressed, and ConvertToKrs compresses it, or for
 * KRS input writes the entries as text through DumpKrs. The readers share one span that is moved
 * forward past what has been consumed, so the order of reads is the file layout. The size limit is
 * the one piece of global state.
 */
#include "engine/rules/provider/krs.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace bk::rules::provider {
namespace {

// 512 << 20 is 536,870,912 bytes (512 MiB). It is atomic because the setter may run while another
// thread decompresses; Decompress loads it once, so one limit holds for a whole run.
std::atomic<std::uint64_t> g_size_limit{512ull << 20};

// The fourth byte is the format version. It is compared together with the letters, so a file of
// another version fails as a magic mismatch.
constexpr std::uint8_t kMagic[4] = {'K', 'R', 'S', 1};

Error ZstdError(std::size_t code) { return Error(fmt::format("zstd: {}", ZSTD_getErrorName(code))); }

// Decompresses the whole stream, refusing output above the size limit.
Result<std::string> Decompress(std::span<const std::uint8_t> in) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return Fail("zstd: out of memory");
  ZSTD_initDStream(ds.get());
  const std::uint64_t limit = g_size_limit.load(std::memory_order_relaxed);
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  // Starts non-zero so that empty input enters the flush loop, gets no output there and fails as a
  // truncated stream instead of passing as an empty one.
  std::size_t last = 1;
  while (ib.pos < ib.size) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &ib);
    if (ZSTD_isError(last)) return Fail(ZstdError(last));
    // Checked before the append, so the result never grows past the limit however far a small
    // input expands.
    if (out.size() + ob.pos > limit) return Failf("rule set larger than {} bytes when decompressed", limit);
    out.append(chunk.data(), ob.pos);
    if (last == 0 && ib.pos < ib.size) {
      // A following frame starts a new one.
      ZSTD_initDStream(ds.get());
    }
  }
  // Flush what the decoder still holds.
  while (last != 0) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &ib);
    if (ZSTD_isError(last)) return Fail(ZstdError(last));
    if (out.size() + ob.pos > limit) return Failf("rule set larger than {} bytes when decompressed", limit);
    out.append(chunk.data(), ob.pos);
    // A non-zero result means the frame is unfinished. With no input left and nothing produced,
    // another call could not help, so the stream was cut short; this also keeps the loop from
    // spinning.
    if (ob.pos == 0 && last != 0) return Fail(ErrUnexpectedEOF());
  }
  return out;
}

// Reads a big-endian integer and moves the caller's span past it. On failure the span stays put,
// and the error tells a clean end (no bytes) from a partial value (1 to 7 bytes).
Result<std::int64_t> ReadI64(std::span<const std::uint8_t>& in) {
  if (in.size() < 8) return Fail(in.empty() ? ErrEOF() : ErrUnexpectedEOF());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[static_cast<std::size_t>(i)];
  in = in.subspan(8);
  return static_cast<std::int64_t>(v);
}

// Big-endian counterpart of ReadI64: the shift runs from 56 down to 0, so 1 becomes seven zero
// bytes and then 01.
void PutI64(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((u >> s) & 0xff));
}

}  // namespace

void SetKrsSizeLimit(std::uint64_t bytes) { g_size_limit.store(bytes); }
std::uint64_t KrsSizeLimit() { return g_size_limit.load(); }

Result<RuleStrategyPtr> RulesKrsParse(std::span<const std::uint8_t> content, RuleStrategyPtr strategy) {
  // A null strategy and one without a binary form both give a null pointer here, so both are
  // refused before any decompression.
  auto* krs = dynamic_cast<KrsRuleStrategy*>(strategy.get());
  if (krs == nullptr) return Fail("invalid format");
  auto plain = Decompress(content);
  if (!plain) return Fail(plain.error());
  // A view into plain, not a copy: plain has to stay alive until FromKrs returns.
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size());
  if (in.size() < 4) return Fail(in.empty() ? ErrEOF() : ErrUnexpectedEOF());
  if (std::memcmp(in.data(), kMagic, 4) != 0) return Fail("invalid KrsMagic bytes");
  in = in.subspan(4);
  if (in.empty()) return Fail(ErrEOF());
  if (in[0] != constant::provider::Byte(strategy->Behavior())) return Fail("invalid behavior");
  in = in.subspan(1);
  BK_TRY(const std::int64_t count, ReadI64(in));
  BK_TRY(const std::int64_t extra, ReadI64(in));
  // Tested before the unsigned cast below, which would turn -1 into a huge length and report it as
  // missing data instead.
  if (extra < 0) return Fail("length is invalid");
  if (static_cast<std::uint64_t>(extra) > in.size()) return Fail(ErrUnexpectedEOF());
  in = in.subspan(static_cast<std::size_t>(extra));
  BK_CHECK(krs->FromKrs(in, count));
  return strategy;
}

// The header is 21 bytes: 4 magic, 1 behaviour, 8 count and 8 extra length, the last written as
// zero. The order must match the reads in RulesKrsParse.
Result<std::string> KrsPlain(const KrsRuleStrategy& strategy) {
  std::string out(reinterpret_cast<const char*>(kMagic), 4);
  out.push_back(static_cast<char>(constant::provider::Byte(strategy.Behavior())));
  PutI64(out, strategy.Count());
  PutI64(out, 0);
  BK_CHECK(strategy.WriteKrs(out));
  return out;
}

Status ConvertToKrs(std::span<const std::uint8_t> content, RuleBehavior behavior, RuleFormat format,
                    std::string& out) {
  // Classical rules are turned away first because the reference cast below throws on a strategy
  // that has no binary form.
  if (behavior == RuleBehavior::Classical) return Fail("invalid format");
  auto strategy = NewStrategy(behavior, nullptr);
  BK_TRY(strategy, RulesParse(content, strategy, format));
  // From here on out is only appended to; the failing paths return before touching it.
  if (strategy->Count() == 0) return Fail("empty rule");
  const auto& krs = dynamic_cast<const KrsRuleStrategy&>(*strategy);
  if (format == RuleFormat::KrsRule) {
    krs.DumpKrs([&out](const std::string& line) {
      out += line;
      out.push_back('\n');
      return true;
    });
    return Ok();
  }
  BK_TRY(const std::string plain, KrsPlain(krs));
  std::string compressed(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t n = ZSTD_compress(compressed.data(), compressed.size(), plain.data(), plain.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) return Fail(ZstdError(n));
  out.append(compressed.data(), n);
  return Ok();
}

// --- the strategies' binary forms

Status DomainStrategy::FromKrs(std::span<const std::uint8_t>& in, std::int64_t count) {
  // The members are assigned after the read has succeeded, so a failed read leaves the old set and
  // count in place.
  BK_TRY(auto set, component::trie::ReadDomainSetBin(in));
  domain_set_ = std::move(set);
  count_ = count;
  return Ok();
}

Status DomainStrategy::WriteKrs(std::string& out) const {
  if (domain_set_ == nullptr) return Fail("nil domainSet");
  domain_set_->WriteBin(out);
  return Ok();
}

void DomainStrategy::DumpKrs(const std::function<bool(const std::string&)>& f) const {
  if (domain_set_ == nullptr) return;
  std::vector<std::string> items;
  domain_set_->keys([&items](const std::string& key) {
    std::string k = key;
    // Keys are held back to front. For example "moc.a.+" loses its plus sign and is reversed to
    // ".a.com".
    if (!k.empty() && k.back() == '+') k.pop_back();
    std::reverse(k.begin(), k.end());
    items.push_back(std::move(k));
    return true;
  });
  const auto bare = [](const std::string& s) { return std::string_view(s).substr(!s.empty() && s[0] == '.' ? 1 : 0); };
  // Sorting without the leading dot brings "a.com" and ".a.com" next to each other, which the
  // pairwise merge below depends on.
  std::stable_sort(items.begin(), items.end(), [&](const std::string& a, const std::string& b) { return bare(a) < bare(b); });
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i].empty()) continue;
    const std::string& a = items[i];
    const std::string& b = items[i + 1];
    // A name and its dotted form become one entry: "a.com" and ".a.com" give "+.a.com" in the
    // first slot and an empty string in the second. Equal strings are left alone, and the emptied
    // slot is skipped on the next pass and erased afterwards.
    if (a != b && bare(a) == bare(b) && (a[0] == '.' || b[0] == '.')) {
      items[i] = "+." + std::string(bare(a));
      items[i + 1].clear();
    }
  }
  items.erase(std::remove(items.begin(), items.end(), std::string()), items.end());
  // The merge changed first characters, so sort again by full text: "*" comes before "+", then
  // ".", then letters.
  std::sort(items.begin(), items.end());
  for (const auto& s : items) {
    if (!f(s)) return;
  }
}

Status IpcidrStrategy::FromKrs(std::span<const std::uint8_t>& in, std::int64_t count) {
  BK_TRY(auto set, component::cidr::ReadIpCidrSet(in));
  cidr_set_ = std::move(set);
  count_ = count;
  return Ok();
}

Status IpcidrStrategy::WriteKrs(std::string& out) const {
  if (cidr_set_ == nullptr) return Fail("nil cidrSet");
  cidr_set_->WriteBin(out);
  return Ok();
}

void IpcidrStrategy::DumpKrs(const std::function<bool(const std::string&)>& f) const {
  if (cidr_set_ == nullptr) return;
  cidr_set_->Foreach([&f](const component::cidr::Prefix& p) { return f(p.String()); });
}

}  // namespace bk::rules::provider
