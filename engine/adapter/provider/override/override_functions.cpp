// Built-in functions of the override language.
#include "engine/adapter/provider/override/override_nodes.h"
#include "engine/common/text/quote.h"
#include "engine/common/text/utf8.h"
#include "engine/rules/common/regexp.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

namespace bk::provider::detail {
namespace {

using Kind = OverrideValue::Kind;
using Args = std::vector<MaybeValue>;

// One accepted function name with the exact argument counts it takes; counts is a set of values,
// not a range. CallFunction finds the entry, checks the count against it and only then calls
// Plain, so Plain can index args without testing their size.
struct PlainSpec {
  const char* name;
  std::vector<int> counts;
};

// Built on the first call and not changed afterwards, so the pointers that FindPlain hands out
// stay valid. A new name needs a row here and a branch in Plain; with the row alone, the call ends
// in the "unsupported function" error at the end of Plain.
const std::vector<PlainSpec>& PlainTable() {
  static const std::vector<PlainSpec> t = {
      {"not", {0}},      {"has", {1}},        {"all", {0}},       {"any", {0}},      {"test", {1, 2}},
      {"sub", {2}},      {"type", {0}},       {"join", {1}},      {"keys", {0}},     {"sort", {0}},
      {"split", {1}},    {"unique", {0}},     {"length", {0}},    {"select", {1}},   {"flatten", {0, 1}},
      {"reverse", {0}},  {"tonumber", {0}},   {"tostring", {0}},  {"contains", {1}}, {"downcase", {0}},
      {"upcase", {0}},   {"trim", {0}},
  };
  return t;
}

// These functions receive their arguments as unevaluated expressions, because they run them once
// per element or entry. They are not in PlainTable, so CallFunction rejects them and callers must
// pick CallStreamFunction by asking IsStreamFunction first.
constexpr std::array<const char*, 8> kStreamNames = {"map",          "filter",       "map_values", "to_entries",
                                                     "from_entries", "with_entries", "all_c",      "any_c"};

// Returns nullptr for an unknown name.
const PlainSpec* FindPlain(std::string_view name) {
  for (const auto& s : PlainTable()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// String keys pass through unchanged and other keys become text. ToEntries relies on this:
// FromEntries refuses keys that are not strings, so a mapping with other keys could not go through
// with_entries without the conversion.
std::string KeyText(const OverrideValue& k) { return k.IsString() ? k.AsString() : k.Text(); }

// The marker has no kind of its own; messages show it under this name.
std::string TypeOf(const MaybeValue& v) { return v ? OverrideType(*v) : "!!no-result"; }
// False for the no-result marker as well as for values of other kinds, so the caller may
// dereference v after a true answer.
bool IsText(const MaybeValue& v) { return v && v->IsString(); }

// The index i is zero-based and must be below args.size(); the message counts from one, so i = 0
// is reported as argument 1.
Result<std::string> TextArg(const std::string& name, const Args& args, std::size_t i) {
  if (!IsText(args[i])) return Failf("{} argument {} must be a string", name, i + 1);
  return args[i]->AsString();
}

// Compiled expressions of `test` and `sub`, by text; small and bounded.
Result<rules::common::RegexpPtr> CompileCached(const std::string& pattern) {
  // Guards the cache, which all threads share for the life of the process.
  static std::mutex mu;
  static std::map<std::string, rules::common::RegexpPtr> cache;
  {
    // The lock covers only the lookup and is released before compiling, so a slow pattern does not
    // hold up other threads. Two threads may then compile the same pattern; emplace keeps the
    // first entry and the second thread returns its own result.
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  auto re = rules::common::Regexp::Compile(pattern, false);
  // Failures are not cached, so a bad pattern is compiled again, and reported again, on each use.
  if (!re) return Fail(Error::Wrap("invalid regular expression", re.error()));
  std::lock_guard<std::mutex> lock(mu);
  // The whole map is dropped when it is full, not just its oldest entry. The check comes before
  // the insert, so the cache never holds more than 256 patterns.
  if (cache.size() >= 256) cache.clear();
  cache.emplace(pattern, *re);
  return *re;
}

// ASCII only and independent of the locale. It decides where a $name ends and what may stand
// inside ${...}.
bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replacement text: $1, $name, ${name} insert a group (nothing when it is
// missing or did not take part), $$ a dollar sign; any other $ stays.
std::string Expand(std::string_view tmpl, std::string_view subject, const std::vector<std::ptrdiff_t>& g,
                   const rules::common::Regexp& re) {
  std::string out;
  // Appends the text of one group to out. A name made only of digits is a group number, anything
  // else is looked up by name; a number too large for int becomes -1 and inserts nothing.
  auto group = [&](std::string_view name) {
    int n = -1;
    bool numeric = !name.empty();
    for (char c : name) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
      if (ec != std::errc()) n = -1;
    } else {
      n = re.GroupNumber(name);
    }
    if (n < 0 || static_cast<std::size_t>(2 * n + 1) >= g.size() || g[2 * n] < 0) return;
    // The offsets in g come in pairs, start then end, as bytes in subject. With g = {0, 5, 1, 3}
    // and the subject "hello", group 1 runs from g[2] = 1 to g[3] = 3 and inserts "el".
    out.append(subject.substr(static_cast<std::size_t>(g[2 * n]), static_cast<std::size_t>(g[2 * n + 1] - g[2 * n])));
  };
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // A dollar sign at the very end has nothing to introduce, so it is copied like any other
    // character.
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out.push_back(tmpl[i]);
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    if (tmpl[i + 1] == '{') {
      const auto close = tmpl.find('}', i + 2);
      // Requires at least one character between the braces. For "${}", an unclosed brace or a name
      // with other characters, only the dollar sign is emitted below and the loop goes on with the
      // brace as ordinary text.
      if (close != std::string_view::npos && close > i + 2) {
        const auto name = tmpl.substr(i + 2, close - i - 2);
        if (std::all_of(name.begin(), name.end(), IsNameByte)) {
          group(name);
          i = close;
          continue;
        }
      }
      out.push_back('$');
      continue;
    }
    // Takes the longest run of name characters, so "$1a" asks for a group called "1a". Write
    // "${1}a" to get group 1 followed by the letter a.
    std::size_t j = i + 1;
    while (j < tmpl.size() && IsNameByte(tmpl[j])) ++j;
    if (j == i + 1) {
      out.push_back('$');
      continue;
    }
    group(tmpl.substr(i + 1, j - i - 1));
    // The loop's ++i then lands on j, the first character after the name.
    i = j - 1;
  }
  return out;
}

// Created once and kept for the whole process. newlocale returns a zero handle when the system has
// no such locale, and MapCase tests for that. Using a locale of its own keeps case mapping from
// following the process-wide setting.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Maps one code point to one code point, so a letter never expands into several, as "ß" to "SS"
// would. The byte length can still change, which is why the result is built anew instead of in
// place.
std::string MapCase(const std::string& s, bool upper) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = Utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    const auto r = text::DecodeRune(std::string_view(s).substr(i));
    // Bytes that do not decode are copied as they are, so broken input keeps its content.
    if (!r.valid) {
      out.append(s, i, r.width);
      i += r.width;
      continue;
    }
    char32_t c = r.value;
    // Without the locale only ASCII letters are mapped; other characters pass through unchanged.
    if (loc != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(upper ? towupper_l(static_cast<wint_t>(c), loc) : towlower_l(static_cast<wint_t>(c), loc));
    } else if (c < 0x80) {
      c = static_cast<char32_t>(upper ? std::toupper(static_cast<int>(c)) : std::tolower(static_cast<int>(c)));
    }
    text::AppendRune(out, c);
    i += r.width;
  }
  return out;
}

// Zero-width characters such as U+200B are not counted: the range below ends at U+200A, so trim
// leaves them in place.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Works on whole runes from both ends and stops at the first one that is invalid or not a space.
// Text of spaces only gives an empty string, since the first loop moves b up to e.
std::string TrimSpace(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const auto r = text::DecodeRune(std::string_view(s).substr(b));
    if (!r.valid || !IsUnicodeSpace(r.value)) break;
    b += r.width;
  }
  while (e > b) {
    // Step back to the start of the last rune.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    const auto r = text::DecodeRune(std::string_view(s).substr(k, e - k));
    // The width check catches stray continuation bytes. For a space followed by the lone byte
    // 0x80, k steps back to the space, which decodes with width 1 while e - k is 2; without the
    // check the stray byte would be trimmed along with the space.
    if (!r.valid || r.width != e - k || !IsUnicodeSpace(r.value)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// Tries a 64-bit integer first and a real second. A decimal integer outside the int64_t range
// therefore becomes a double: "9223372036854775808" fails in parse_int and is then read by strtod.
Result<OverrideValue> ToNumber(const std::string& s) {
  auto fail = [&] { return Failf("cannot convert {} to number", text::Quote(s)); };
  // Removes the sign itself, because from_chars accepts no plus sign and no minus for an unsigned
  // type. A second sign, as in "+-5", therefore fails.
  auto parse_int = [](std::string_view t, int base) -> std::optional<int64_t> {
    if (t.empty()) return std::nullopt;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u, base);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    if (neg) {
      // A negative number may have a magnitude of 2^63, one more than a positive one, so that
      // "-9223372036854775808" is accepted. The subtraction below is unsigned and wraps, which
      // avoids negating a value that int64_t cannot hold.
      if (u > uint64_t{1} << 63) return std::nullopt;
      return static_cast<int64_t>(0 - u);
    }
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  };
  // The letter b is also a hexadecimal digit, so the character filter further down would not stop
  // this prefix.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) return fail();
  std::optional<int64_t> i;
  // "0x1F" gives 31 and "0o17" gives 15. A bare leading zero does not mean octal: "010" is decimal
  // 10.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = parse_int(std::string_view(s).substr(2), 16);
  else if (s.size() >= 2 && s[0] == '0' && s[1] == 'o') i = parse_int(std::string_view(s).substr(2), 8);
  else i = parse_int(s, 10);
  if (i) return OverrideValue(*i);
  // A real: decimal or hexadecimal (with a power-of-two exponent) or a word.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return fail();
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity") {
    // The sign is read from lower, since it has already been removed from body.
    return OverrideValue(lower[0] == '-' ? -HUGE_VAL : HUGE_VAL);
  }
  if (body == "nan") return OverrideValue(std::nan(""));
  // Keeps out other spellings that strtod understands, such as "nan(1)". The exponent letter e
  // passes because it is a hexadecimal digit.
  for (char c : body) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'x' || c == 'p' || c == '+' || c == '-')) {
      return fail();
    }
  }
  const bool hex = body.size() >= 2 && body[0] == '0' && body[1] == 'x';
  // A hexadecimal real must have its exponent: "0x1.8p1" gives 3, while "0x1.8" is refused. This
  // also stops a hexadecimal integer too big for int64_t from turning into a double.
  if (hex && body.find('p') == std::string_view::npos) return fail();
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole string must be consumed. In "1.5.2" strtod stops after "1.5", so the text is
  // rejected rather than cut short.
  if (end != s.c_str() + s.size()) return fail();
  return OverrideValue(d);
}

// Runs one function on the input in, with arguments that CallFunction has already evaluated and
// counted. An argument can still be the no-result marker, so each branch tests it before
// dereferencing. An empty MaybeValue as the return value means the call itself yields nothing.
Result<MaybeValue> Plain(const std::string& name, const Args& args, const OverrideValue& in) {
  auto one = [](OverrideValue v) { return Result<MaybeValue>(MaybeValue(std::move(v))); };
  auto needs_text = [&]() -> Status {
    if (!in.IsString()) return Failf("{} requires string input", name);
    return Ok();
  };
  if (name == "not") return one(OverrideValue(!OverrideTruthy(in)));
  if (name == "has") {
    if (in.IsMap()) {
      // A mapping insists on a string key and fails otherwise, whereas a list answers false for an
      // argument that is not an integer.
      BK_TRY(std::string key, TextArg(name, args, 0));
      return one(OverrideValue(OverrideMapGet(in.AsMap(), key) != nullptr));
    }
    if (in.IsList()) {
      const auto num = args[0] ? OverrideNumber(*args[0]) : OverrideNumberInfo{};
      if (!num.is_integer) return one(OverrideValue(false));
      double idx = num.value;
      const auto len = static_cast<double>(in.AsList().size());
      // Negative indexes count from the end. In a list of 3, -1 becomes 2 and exists, while -4
      // becomes -1 and does not.
      if (idx < 0) idx += len;
      return one(OverrideValue(idx >= 0 && idx < len));
    }
    return one(OverrideValue(false));
  }
  if (name == "all" || name == "any") {
    if (!in.IsList()) return Failf("{} only supports arrays, got {}", name, OverrideType(in));
    const auto& l = in.AsList();
    // For an empty list all gives true and any gives false.
    if (name == "all") return one(OverrideValue(std::all_of(l.begin(), l.end(), OverrideTruthy)));
    return one(OverrideValue(std::any_of(l.begin(), l.end(), OverrideTruthy)));
  }
  if (name == "test") {
    if (args.size() == 2) {
      BK_TRY(std::string opts, TextArg(name, args, 1));
      // Only g is accepted, and it changes nothing, because test just asks whether there is at
      // least one match. Stripping from both ends leaves any other letter behind, so "gig" fails
      // with "i" left over.
      std::string_view o = opts;
      while (!o.empty() && o.front() == 'g') o.remove_prefix(1);
      while (!o.empty() && o.back() == 'g') o.remove_suffix(1);
      if (!o.empty()) return Failf("unsupported test options {}", text::Quote(opts));
    }
    BK_CHECK(needs_text());
    BK_TRY(std::string pattern, TextArg(name, args, 0));
    BK_TRY(auto re, CompileCached(pattern));
    BK_TRY(auto matches, re->FindAllIndex(in.AsString()));
    return one(OverrideValue(!matches.empty()));
  }
  if (name == "sub") {
    BK_CHECK(needs_text());
    BK_TRY(std::string pattern, TextArg(name, args, 0));
    BK_TRY(auto re, CompileCached(pattern));
    BK_TRY(std::string repl, TextArg(name, args, 1));
    const std::string& subject = in.AsString();
    BK_TRY(auto matches, re->FindAllIndex(subject));
    std::string out;
    // End of the previous match. Each round copies the untouched text since then, adds the
    // expanded replacement and moves on; the final append adds the tail. Replacing "-" by "+" in
    // "a-b-c" gives "a+b+c".
    std::size_t last = 0;
    for (const auto& m : matches) {
      const auto b = static_cast<std::size_t>(m[0]), e = static_cast<std::size_t>(m[1]);
      out.append(subject, last, b - last);
      out += Expand(repl, subject, m, *re);
      last = e;
    }
    out.append(subject, last, std::string::npos);
    return one(OverrideValue(std::move(out)));
  }
  if (name == "type") return one(OverrideValue(OverrideType(in)));
  if (name == "join") {
    if (!in.IsList()) return Fail("join requires array input");
    BK_TRY(std::string sep, TextArg(name, args, 0));
    std::string out;
    bool first = true;
    for (const auto& e : in.AsList()) {
      if (!first) out += sep;
      first = false;
      // These elements add no text, but their separator has already been written: [a, null, b]
      // joined with "," gives "a,,b".
      if (e.IsNull() || e.IsList() || e.IsMap()) continue;
      out += OverridePrintedForm(e);
    }
    return one(OverrideValue(std::move(out)));
  }
  if (name == "keys") {
    OverrideValue::List out;
    if (in.IsMap()) {
      for (const auto* e : OverrideSortedEntries(in.AsMap())) out.emplace_back(KeyText(e->key));
    } else if (in.IsList()) {
      // The keys of a list are its integer indexes, while those of a mapping are always strings.
      for (std::size_t i = 0; i < in.AsList().size(); ++i) out.emplace_back(static_cast<int64_t>(i));
    } else {
      return Failf("{} cannot be used with {}", name, OverrideType(in));
    }
    return one(OverrideValue(std::move(out)));
  }
  if (name == "sort") {
    if (!in.IsList()) return Failf("sort only supports arrays in override-expr, got {}", OverrideType(in));
    OverrideValue::List out = in.AsList();
    // The comparator cannot stop the sort, so it records the first failure and treats the pair as
    // equal. The sorted copy is discarded if an error was recorded.
    std::optional<Error> first;
    std::stable_sort(out.begin(), out.end(), [&](const OverrideValue& a, const OverrideValue& b) {
      auto c = CompareOverrideSortValues(a, b);
      if (!c) {
        if (!first) first = c.error();
        return false;
      }
      return *c < 0;
    });
    if (first) return Fail(*first);
    return one(OverrideValue(std::move(out)));
  }
  if (name == "split") {
    if (in.IsNull()) return MaybeValue();
    if (!in.IsString()) return Fail("split requires string input");
    BK_TRY(std::string sep, TextArg(name, args, 0));
    const std::string& s = in.AsString();
    // Answered here, without the "/" operator that does the other splits: an empty string gives a
    // list holding one empty string, not an empty list.
    if (s.empty() && !sep.empty()) return one(OverrideValue::MakeList({OverrideValue("")}));
    BK_TRY(OverrideValue parts, EvaluateOverrideBinary("/", in, OverrideValue(sep)));
    return one(std::move(parts));
  }
  if (name == "unique") {
    if (!in.IsList()) return Failf("unique only supports arrays, got {}", OverrideType(in));
    OverrideValue::List out;
    // Keys of the elements kept so far. The first of several equal elements survives and the order
    // is preserved. The search is linear, so the cost grows with the square of the number of
    // distinct elements.
    std::vector<std::string> seen;
    for (const auto& e : in.AsList()) {
      BK_TRY(std::string key, OverrideUniqueKey(e));
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      out.push_back(e);
    }
    return one(OverrideValue(std::move(out)));
  }
  if (name == "length") {
    switch (in.kind()) {
      case Kind::kNull: return one(OverrideValue(int64_t{0}));
      case Kind::kMap: return one(OverrideValue(static_cast<int64_t>(in.AsMap().size())));
      case Kind::kList: return one(OverrideValue(static_cast<int64_t>(in.AsList().size())));
      // Counts bytes, not characters: "é" encoded as two bytes in UTF-8 has length 2.
      case Kind::kString: return one(OverrideValue(static_cast<int64_t>(in.AsString().size())));
      default: return one(OverrideValue(static_cast<int64_t>(OverridePrintedForm(in).size())));
    }
  }
  if (name == "select") {
    // Passes on the input, not the value of the condition. A condition without a result counts as
    // false.
    if (args[0] && OverrideTruthy(*args[0])) return one(in);
    return MaybeValue();
  }
  if (name == "flatten") {
    if (!in.IsList()) return Failf("flatten only supports arrays, got {}", OverrideType(in));
    // Stands for "no depth given". A caller cannot pass it explicitly, because negative depths are
    // refused below.
    int64_t depth = -1;
    if (args.size() == 1) {
      const auto num = args[0] ? OverrideNumber(*args[0]) : OverrideNumberInfo{};
      if (!num.is_integer || num.value < 0) return Fail("flatten depth must be a non-negative integer");
      // The cap comes before the cast, since converting a floating value that int64_t cannot hold
      // is undefined. A depth of 5e9 becomes 1000000000.
      depth = num.value > 1e9 ? int64_t{1'000'000'000} : static_cast<int64_t>(num.value);
    }
    return one(FlattenOverrideArray(in.AsList(), depth));
  }
  if (name == "reverse") {
    if (!in.IsList()) return Failf("reverse only supports arrays, got {}", OverrideType(in));
    OverrideValue::List out(in.AsList().rbegin(), in.AsList().rend());
    return one(OverrideValue(std::move(out)));
  }
  if (name == "tonumber") {
    if (OverrideNumber(in).is_number) return one(in);
    if (!in.IsString()) return Fail("tonumber requires string or number input");
    BK_TRY(OverrideValue v, ToNumber(in.AsString()));
    return one(std::move(v));
  }
  if (name == "tostring") {
    // Strings are returned as they are, so they do not pick up YAML quoting.
    if (in.IsString()) return one(in);
    return one(OverrideValue(OverrideYamlText(in)));
  }
  if (name == "contains") {
    const MaybeValue& a = args[0];
    if (in.IsList()) {
      if (!a || !a->IsList()) return Failf("{} cannot check contained in !!seq", TypeOf(a));
      return one(OverrideValue(OverrideContains(in, *a)));
    }
    if (in.IsString()) {
      BK_TRY(std::string sub, TextArg(name, args, 0));
      return one(OverrideValue(in.AsString().find(sub) != std::string::npos));
    }
    if (in.IsMap()) {
      if (!a || !a->IsMap()) return Failf("{} cannot check contained in !!map", TypeOf(a));
      return one(OverrideValue(OverrideContains(in, *a)));
    }
    if (a && OverrideIsScalar(*a)) {
      // Both type and value must agree for the remaining input kinds.
      return one(OverrideValue(OverrideType(in) == OverrideType(*a) && OverrideEqual(in, *a)));
    }
    return Failf("{} cannot check contained in {}", TypeOf(a), OverrideType(in));
  }
  if (name == "downcase" || name == "upcase") {
    BK_CHECK(needs_text());
    return one(OverrideValue(MapCase(in.AsString(), name == "upcase")));
  }
  if (name == "trim") {
    BK_CHECK(needs_text());
    return one(OverrideValue(TrimSpace(in.AsString())));
  }
  return Failf("unsupported function {}", text::Quote(name));
}

// Returns pointers into in, not copies, so in must outlive the result and stay unchanged. Mapping
// values come in the order of OverrideSortedEntries, not in stored order.
Result<std::vector<const OverrideValue*>> CollectionValues(const OverrideValue& in) {
  std::vector<const OverrideValue*> out;
  if (in.IsList()) {
    for (const auto& e : in.AsList()) out.push_back(&e);
  } else if (in.IsMap()) {
    for (const auto* e : OverrideSortedEntries(in.AsMap())) out.push_back(&e->value);
  } else {
    return Failf("expected array or mapping, got {}", OverrideType(in));
  }
  return out;
}

OverrideValue Entry(OverrideValue key, OverrideValue value) {
  OverrideValue::Map m;
  m.push_back(structure::MapEntry{OverrideValue("key"), std::move(key)});
  m.push_back(structure::MapEntry{OverrideValue("value"), std::move(value)});
  return OverrideValue(std::move(m));
}

// Whatever is not a mapping is read as a list, so callers must rule out other kinds first. List
// entries get integer keys: [x] becomes one entry with key 0 and value x.
OverrideValue ToEntries(const OverrideValue& in) {
  OverrideValue::List out;
  if (in.IsMap()) {
    for (const auto* e : OverrideSortedEntries(in.AsMap())) out.push_back(Entry(OverrideValue(KeyText(e->key)), e->value));
  } else {
    for (std::size_t i = 0; i < in.AsList().size(); ++i) {
      out.push_back(Entry(OverrideValue(static_cast<int64_t>(i)), in.AsList()[i]));
    }
  }
  return OverrideValue(std::move(out));
}

// The reverse of ToEntries for mappings only; entries made from a list fail here because their
// keys are integers. The first bad entry ends the call, and messages count entries from zero.
Result<OverrideValue> FromEntries(const OverrideValue::List& entries) {
  OverrideValue::Map out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (!e.IsMap()) return Failf("entry {} must be a mapping", i);
    const OverrideValue* k = OverrideMapGet(e.AsMap(), "key");
    if (k == nullptr) return Failf("entry {} has no key", i);
    const OverrideValue* v = OverrideMapGet(e.AsMap(), "value");
    if (v == nullptr) return Failf("entry {} has no value", i);
    if (!k->IsString()) return Failf("entry {} key must be a string in override-expr", i);
    OverrideMapSet(out, k->AsString(), *v);
  }
  return OverrideValue(std::move(out));
}

}  // namespace

// Says only that the name exists; the number of arguments is checked when the function is called.
bool IsKnownFunction(std::string_view name) { return FindPlain(name) != nullptr || IsStreamFunction(name); }

bool IsStreamFunction(std::string_view name) {
  return std::find(kStreamNames.begin(), kStreamNames.end(), name) != kStreamNames.end();
}

// Evaluates each argument against the same input before looking at the name or the count, so an
// error inside an argument is reported ahead of a wrong argument count.
Result<MaybeValue> CallFunction(const std::string& name, const std::vector<ExprPtr>& exprs, const OverrideValue& in) {
  Args args;
  args.reserve(exprs.size());
  for (const auto& e : exprs) {
    BK_TRY(MaybeValue v, EvalSingle(*e, in));
    args.push_back(std::move(v));
  }
  const PlainSpec* spec = FindPlain(name);
  if (spec == nullptr) return Failf("unsupported function {}", text::Quote(name));
  const int n = static_cast<int>(args.size());
  if (std::find(spec->counts.begin(), spec->counts.end(), n) == spec->counts.end()) {
    // Lists the accepted counts separated by spaces, for example "test expects [1 2] arguments,
    // got 3".
    return Failf("{} expects [{}] arguments, got {}", name, fmt::join(spec->counts, " "), n);
  }
  return Plain(name, args, in);
}

// Evaluates the argument expressions itself, with an element, value or entry of in as their input.
// The result is a stream, which can be empty, as for to_entries on null.
Result<Stream> CallStreamFunction(const std::string& name, const std::vector<ExprPtr>& args, const OverrideValue& in) {
  auto single = [](OverrideValue v) { return Result<Stream>(Stream{std::move(v)}); };
  if (name == "map" || name == "filter") {
    if (args.empty()) return Failf("{} expects an expression", name);
    auto values = CollectionValues(in);
    if (!values) return Fail(Error::Wrap(name, values.error()));
    OverrideValue::List out;
    if (name == "map") {
      Stream inputs;
      inputs.reserve(values->size());
      for (const auto* v : *values) inputs.push_back(*v);
      // Runs each expression over all inputs before the next one, so results are grouped by
      // expression. For map with two expressions over [1, 2], the first one's results for 1 and 2
      // precede those of the second.
      for (const auto& a : args) {
        BK_TRY(Stream s, EvalStreamInputs(*a, inputs));
        for (auto& v : s) out.push_back(std::move(v));
      }
    } else {
      for (const auto* v : *values) {
        BK_TRY(Stream s, EvalExpressionList(args, *v));
        // One true result among several is enough. The element is kept once and unchanged,
        // whatever the expressions returned.
        if (std::any_of(s.begin(), s.end(), OverrideTruthy)) out.push_back(*v);
      }
    }
    return single(OverrideValue(std::move(out)));
  }
  if (name == "all_c" || name == "any_c") {
    if (args.empty()) return Failf("{} expects a condition", name);
    if (!in.IsList()) return Failf("{} only supports arrays, got {}", name, OverrideType(in));
    const bool is_all = name == "all_c";
    for (const auto& e : in.AsList()) {
      BK_TRY(Stream s, EvalExpressionList(args, e));
      // An element whose condition yields nothing has no say; otherwise only the first result
      // counts. The loop returns as soon as the answer is settled, so conditions on later elements
      // are not evaluated and cannot fail. With no deciding element, all_c is true and any_c is
      // false.
      if (s.empty()) continue;
      const bool t = OverrideTruthy(s[0]);
      if (is_all && !t) return single(OverrideValue(false));
      if (!is_all && t) return single(OverrideValue(true));
    }
    return single(OverrideValue(is_all));
  }
  if (name == "map_values") {
    if (args.empty()) return Fail("map_values expects an expression");
    if (!in.IsMap() && !in.IsList()) {
      return Failf("map_values only supports arrays and mappings, got {}", OverrideType(in));
    }
    // Works on a copy, because in is const; an error in any element drops the copy and no partial
    // result gets out.
    OverrideValue out = in;
    auto apply = [&](OverrideValue& v) -> Status {
      BK_TRY(Stream s, EvalExpressionList(args, v));
      // Only the first result is used. An expression without a result leaves the old value in
      // place instead of removing the entry, unlike with_entries.
      if (!s.empty()) v = std::move(s[0]);
      return Ok();
    };
    if (out.IsMap()) {
      for (auto& e : out.AsMap()) BK_CHECK(apply(e.value));
    } else {
      for (auto& e : out.AsList()) BK_CHECK(apply(e));
    }
    return single(std::move(out));
  }
  if (name == "to_entries") {
    if (!args.empty()) return Fail("to_entries expects no arguments");
    if (in.IsNull()) return Stream{};
    if (!in.IsMap() && !in.IsList()) return Failf("{} has no keys", OverrideType(in));
    return single(ToEntries(in));
  }
  if (name == "from_entries") {
    if (!args.empty()) return Fail("from_entries expects no arguments");
    if (!in.IsList()) return Fail("from_entries only supports arrays");
    BK_TRY(OverrideValue m, FromEntries(in.AsList()));
    return single(std::move(m));
  }
  if (name == "with_entries") {
    if (args.empty()) return Fail("with_entries expects an expression");
    // Lists are refused up front: their entries would carry integer keys, which FromEntries does
    // not accept.
    if (!in.IsMap()) return Failf("with_entries only supports mappings, got {}", OverrideType(in));
    OverrideValue entries = ToEntries(in);
    OverrideValue::List changed;
    for (const auto& e : entries.AsList()) {
      BK_TRY(Stream s, EvalExpressionList(args, e));
      // An entry may yield no result, which removes it from the mapping, or several, which adds
      // entries. Each result must again be a mapping with key and value, or FromEntries fails.
      for (auto& v : s) changed.push_back(std::move(v));
    }
    BK_TRY(OverrideValue m, FromEntries(changed));
    return single(std::move(m));
  }
  return Failf("unsupported stream function {}", text::Quote(name));
}

}  // namespace bk::provider::detail
