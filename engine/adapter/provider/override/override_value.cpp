/*
 * Implements the operators, comparisons and map helpers that override expressions work with.
 * EvaluateOverrideBinary picks a rule from the operator and the kinds of both operands, and hands
 * plain arithmetic to EvaluateOverrideNumbers, which sees numbers through OverrideNumber. Two
 * notions of equality live side by side: OverrideEqual is strict and goes into lists and maps,
 * while OverrideYQEqual backs the == operator and compares scalars, partly by their printed text.
 * Maps are searched entry by entry, with a non-text key matched through its text form. Failures
 * come back as error results.
 */
#include "engine/adapter/provider/override/override_value.h"

#include "engine/common/text/float_format.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace bk::provider {
namespace {

using Kind = OverrideValue::Kind;

// Gives a non-text key the same text that OverrideMapGet and OverrideMapSet compare against, so
// the integer key 1 and the text key "1" name the same entry.
std::string KeyText(const OverrideValue& k) { return k.IsString() ? k.AsString() : k.Text(); }

bool IsText(const OverrideValue& v) { return v.kind() == Kind::kString; }
bool IsBool(const OverrideValue& v) { return v.kind() == Kind::kBool; }
bool IsNum(const OverrideValue& v) { return OverrideNumber(v).is_number; }

// Arithmetic on two integers goes through double and back, truncating.
OverrideValue IntFromDouble(double d) {
  // The special cases come before the cast because converting NaN or an out-of-range double to
  // int64_t is undefined in C++. As a double the upper bound is 2^63, one past the largest
  // int64_t, hence >=. Adding 1 to the largest integer therefore yields the largest integer again.
  if (std::isnan(d)) return OverrideValue(int64_t{0});
  if (d >= 9223372036854775807.0) return OverrideValue(std::numeric_limits<int64_t>::max());
  if (d <= -9223372036854775808.0) return OverrideValue(std::numeric_limits<int64_t>::min());
  return OverrideValue(static_cast<int64_t>(d));
}

void EmitYaml(YAML::Emitter& out, const OverrideValue& v) {
  switch (v.kind()) {
    case Kind::kNull: out << YAML::Null; break;
    case Kind::kBool: out << (v.AsBool() ? "true" : "false"); break;
    case Kind::kInt:
    case Kind::kUint:
    // Numbers go out as ready-made text, so they look the same in YAML as in OverridePrintedForm.
    case Kind::kFloat: out << OverridePrintedForm(v); break;
    case Kind::kString: {
      const std::string& s = v.AsString();
      // A text that would read back as another kind is quoted.
      if (!s.empty() && structure::ResolvePlainScalar(s).kind() == Kind::kString) {
        out << s;
      } else {
        // The text "1" ends up here and stays distinct from the integer 1. Empty text is quoted as
        // well, since a plain empty scalar reads back as null.
        out << YAML::DoubleQuoted << s;
      }
      break;
    }
    case Kind::kList:
      if (v.AsList().empty()) {
        // Flow style writes an empty list as [].
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      out << YAML::BeginSeq;
      for (const auto& e : v.AsList()) EmitYaml(out, e);
      out << YAML::EndSeq;
      break;
    case Kind::kMap:
      if (v.AsMap().empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      out << YAML::BeginMap;
      // Sorting by key makes the text independent of insertion order, so OverrideUniqueKey gives
      // two maps with the same members in a different order the same key.
      for (const auto* e : OverrideSortedEntries(v.AsMap())) {
        out << YAML::Key << KeyText(e->key) << YAML::Value;
        EmitYaml(out, e->value);
      }
      out << YAML::EndMap;
      break;
  }
}

Result<OverrideValue> RepeatText(const std::string& s, const OverrideValue& n) {
  const auto num = OverrideNumber(n);
  // is_integer reflects the stored kind, so a real 2.0 is refused as a multiplier. The sign is
  // checked before the cast to size_t, which has no negative values. A multiplier of 0 is accepted
  // and gives empty text.
  if (!num.is_integer || num.value < 0) return Fail("string multiplier must be a non-negative integer");
  if (num.value > 10'000'000) return Fail("string multiplier cannot exceed 10 million");
  const auto times = static_cast<std::size_t>(num.value);
  std::string out;
  out.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += s;
  return OverrideValue(std::move(out));
}

// Adjacent, leading and trailing separators produce empty pieces: "a,,b" split at "," gives "a",
// "" and "b". Empty input gives an empty list, not a list with one empty text.
OverrideValue SplitText(const std::string& s, const std::string& sep) {
  OverrideValue::List out;
  if (s.empty()) return OverrideValue(std::move(out));
  // An empty separator needs its own path: find would match it at start each time and the loop
  // below would never advance.
  if (sep.empty()) {
    // One piece per UTF-8 character.
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t n = 1;
      // The lead byte alone decides the length, so 0xC3 takes two bytes. A stray continuation
      // byte, 0x80 to 0xBF, becomes a piece of one byte.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0xF0) n = 4;
      else if (c >= 0xE0) n = 3;
      else if (c >= 0xC0) n = 2;
      // A character cut off at the end of the text yields just the bytes that are left.
      n = std::min(n, s.size() - i);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return OverrideValue(std::move(out));
  }
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return OverrideValue(std::move(out));
}

}  // namespace

// Signed and unsigned integers share one name, because the split between them is a storage detail.
// These names appear in the error messages below.
std::string OverrideType(const OverrideValue& v) {
  switch (v.kind()) {
    case Kind::kNull: return "!!null";
    case Kind::kBool: return "!!bool";
    case Kind::kInt:
    case Kind::kUint: return "!!int";
    case Kind::kFloat: return "!!float";
    case Kind::kString: return "!!str";
    case Kind::kList: return "!!seq";
    case Kind::kMap: return "!!map";
  }
  return "!!unknown";
}

// is_integer tells how the value is stored, not whether it is whole: 1.0 reports false. Integers
// are carried as double, which is exact up to 2^53. For other kinds the default result has
// is_number false, so callers must test that before using value.
OverrideNumberInfo OverrideNumber(const OverrideValue& v) {
  switch (v.kind()) {
    case Kind::kInt: return {true, true, static_cast<double>(v.AsInt())};
    case Kind::kUint: return {true, true, static_cast<double>(v.AsUint())};
    case Kind::kFloat: return {true, false, v.AsFloat()};
    default: return {};
  }
}

// Zero, empty text and empty lists count as true.
bool OverrideTruthy(const OverrideValue& v) { return !(v.IsNull() || (IsBool(v) && !v.AsBool())); }

// Null counts as a scalar, so callers that treat it specially test for it separately.
bool OverrideIsScalar(const OverrideValue& v) { return !(v.IsList() || v.IsMap()); }

std::string OverridePrintedForm(const OverrideValue& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(v.AsInt());
    case Kind::kUint: return std::to_string(v.AsUint());
    case Kind::kFloat: return text::FormatFloat(v.AsFloat());
    case Kind::kString: return v.AsString();
    // Lists and maps fall back to YAML text. EmitYaml calls this function for numbers alone, so
    // the two cannot recurse into each other endlessly.
    default: return OverrideYamlText(v);
  }
}

std::string OverrideYamlText(const OverrideValue& v) {
  YAML::Emitter out;
  // Null is written as the word null, matching OverridePrintedForm.
  out.SetNullFormat(YAML::LowerNull);
  EmitYaml(out, v);
  std::string s = out.c_str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Result<OverrideValue> EvaluateOverrideNumbers(std::string_view op, const OverrideValue& left,
                                              const OverrideValue& right) {
  const auto a = OverrideNumber(left);
  const auto b = OverrideNumber(right);
  if (!a.is_number || !b.is_number) {
    return Failf("operator {} cannot be used with {} and {}", op, OverrideType(left), OverrideType(right));
  }
  // The result stays an integer just when both operands are integers: 1 + 2 is 3, while 1 + 2.5 is
  // the real 3.5.
  const bool ints = a.is_integer && b.is_integer;
  if (op == "+") return ints ? IntFromDouble(a.value + b.value) : OverrideValue(a.value + b.value);
  if (op == "-") return ints ? IntFromDouble(a.value - b.value) : OverrideValue(a.value - b.value);
  if (op == "*") return ints ? IntFromDouble(a.value * b.value) : OverrideValue(a.value * b.value);
  // Division gives a real even for two integers: 7 / 2 is 3.5, and 6 / 2 is a real 3 that == holds
  // unequal to the integer 3. Dividing 1 by 0 gives infinity, not an error.
  if (op == "/") return OverrideValue(a.value / b.value);
  if (op == "%") {
    if (ints) {
      const auto x = IntFromDouble(a.value).AsInt();
      const auto y = IntFromDouble(b.value).AsInt();
      // Integer modulo by zero is undefined in C++, so it must be caught first. A divisor of -1 is
      // answered directly because the smallest int64_t % -1 overflows, while the remainder is 0
      // for any left side. Otherwise the sign follows the left operand: -7 % 2 is -1.
      if (y == 0) return Fail("cannot modulo by zero");
      if (y == -1) return OverrideValue(int64_t{0});
      return OverrideValue(x % y);
    }
    // One real operand is enough to land here, where a zero divisor gives NaN instead of an error.
    return OverrideValue(std::fmod(a.value, b.value));
  }
  return Failf("unsupported numeric operator \"{}\"", op);
}

// Within each operator the order of the tests is part of the rule: null is handled before text,
// lists and maps, and what remains falls through to EvaluateOverrideNumbers, which rejects
// operands that are not numbers. Operands are not symmetric: null + 1 is 1, but 1 + null fails.
Result<OverrideValue> EvaluateOverrideBinary(std::string_view op, const OverrideValue& left,
                                             const OverrideValue& right) {
  if (op == "+") {
    if (left.IsNull()) return CloneOverrideValue(right);
    if (IsText(left)) {
      if (right.IsNull()) return left;
      if (IsBool(right) || IsText(right) || IsNum(right)) return OverrideValue(left.AsString() + OverridePrintedForm(right));
      return Failf("cannot add string and {}", OverrideType(right));
    }
    if (left.IsList()) {
      OverrideValue::List out = left.AsList();
      if (right.IsNull()) return OverrideValue(std::move(out));
      // A list on the right is joined element by element, while another value, a map included, is
      // appended as one element.
      if (right.IsList()) {
        for (const auto& e : right.AsList()) out.push_back(CloneOverrideValue(e));
      } else {
        out.push_back(CloneOverrideValue(right));
      }
      return OverrideValue(std::move(out));
    }
    if (left.IsMap()) {
      if (!right.IsMap()) return Failf("cannot add mapping and {}", OverrideType(right));
      OverrideValue out = CloneOverrideValue(left);
      // The addition is shallow: a key on both sides takes the right value whole, even when both
      // values are maps. MergeOverrideMaps is the deep counterpart.
      for (const auto& e : right.AsMap()) OverrideMapSet(out.AsMap(), KeyText(e.key), CloneOverrideValue(e.value));
      return out;
    }
    // Text on the left was handled above, so this covers true + "x", giving "truex". Two booleans
    // fall through and fail.
    if ((IsBool(left) || IsNum(left)) && IsText(right)) return OverrideValue(OverridePrintedForm(left) + right.AsString());
    return EvaluateOverrideNumbers(op, left, right);
  }
  if (op == "-") {
    // Null does not act as zero here: null - 5 is 5, not -5.
    if (left.IsNull()) return CloneOverrideValue(right);
    if (left.IsList()) {
      if (!right.IsList()) return Failf("{} cannot be subtracted from !!seq", OverrideType(right));
      OverrideValue::List out;
      for (const auto& e : left.AsList()) {
        bool drop = false;
        for (const auto& r : right.AsList()) {
          // One match on the right removes each equal element on the left: [1, 2, 2, 3] - [2] is
          // [1, 3]. Strict equality keeps the integer 1 when the right side holds 1.0.
          if (OverrideEqual(e, r)) {
            drop = true;
            break;
          }
        }
        if (!drop) out.push_back(e);
      }
      return OverrideValue(std::move(out));
    }
    return EvaluateOverrideNumbers(op, left, right);
  }
  if (op == "*") {
    if (right.IsNull()) return CloneOverrideValue(left);
    // Null stands in for an empty map or list. With text or a number on the right it goes on to
    // the checks below and fails there.
    if (left.IsNull() && (right.IsMap() || right.IsList())) return CloneOverrideValue(right);
    if (left.IsMap()) {
      if (right.IsMap()) return MergeOverrideMaps(left, right);
      return Failf("cannot multiply mapping and {}", OverrideType(right));
    }
    // Lists are not merged: the right one replaces the left.
    if (left.IsList() && right.IsList()) return CloneOverrideValue(right);
    // Either side may be the text, so 3 * "ab" equals "ab" * 3. With text on both sides the right
    // one is taken as the multiplier and refused.
    if (IsText(left)) return RepeatText(left.AsString(), right);
    if (IsText(right)) return RepeatText(right.AsString(), left);
    return EvaluateOverrideNumbers(op, left, right);
  }
  if (op == "/") {
    if (IsText(left)) {
      if (!IsText(right)) return Failf("operator / cannot be used with !!str and {}", OverrideType(right));
      return SplitText(left.AsString(), right.AsString());
    }
    return EvaluateOverrideNumbers(op, left, right);
  }
  if (op == "%") return EvaluateOverrideNumbers(op, left, right);
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    if (!OverrideIsScalar(left) || !OverrideIsScalar(right)) {
      return Failf("cannot compare {} and {}", OverrideType(left), OverrideType(right));
    }
    if (left.IsNull() || right.IsNull()) {
      // Two nulls satisfy <= and >= but not < or >. With null on just one side the four
      // comparisons are false, not errors.
      if (left.IsNull() && right.IsNull()) return OverrideValue(op == "<=" || op == ">=");
      return OverrideValue(false);
    }
    BK_TRY(int c, CompareOverrideValues(left, right));
    if (op == "<") return OverrideValue(c < 0);
    if (op == "<=") return OverrideValue(c <= 0);
    if (op == ">") return OverrideValue(c > 0);
    return OverrideValue(c >= 0);
  }
  if (op == "==") return OverrideValue(OverrideYQEqual(left, right));
  if (op == "!=") return OverrideValue(!OverrideYQEqual(left, right));
  // Both operands arrive as finished values, so and / or skip no evaluation here, and they return
  // a boolean rather than an operand.
  if (op == "and") return OverrideValue(OverrideTruthy(left) && OverrideTruthy(right));
  if (op == "or") return OverrideValue(OverrideTruthy(left) || OverrideTruthy(right));
  // Returns the operand itself, so 0 // "r" is 0 because zero counts as true.
  if (op == "//") return OverrideTruthy(left) ? left : right;
  return Failf("unsupported operator \"{}\"", op);
}

// Numbers are ordered by value whatever their kind, so 1 and 1.0 compare as 0 although
// OverrideEqual keeps them apart. Texts are ordered bytewise. Booleans are refused here;
// CompareOverrideSortValues orders them itself.
Result<int> CompareOverrideValues(const OverrideValue& a, const OverrideValue& b) {
  const auto x = OverrideNumber(a);
  if (x.is_number) {
    const auto y = OverrideNumber(b);
    if (!y.is_number) return Failf("cannot compare number and {}", OverrideType(b));
    if (x.value < y.value) return -1;
    if (x.value > y.value) return 1;
    return 0;
  }
  if (IsText(a) && IsText(b)) {
    const int c = a.AsString().compare(b.AsString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return Failf("cannot compare {} and {}", OverrideType(a), OverrideType(b));
}

Result<int> CompareOverrideSortValues(const OverrideValue& a, const OverrideValue& b) {
  auto rank = [](const OverrideValue& v) {
    if (v.IsNull()) return 0;
    if (IsBool(v)) return 1;
    if (IsNum(v)) return 2;
    if (IsText(v)) return 3;
    return 4;
  };
  const int ra = rank(a), rb = rank(b);
  // Values of different rank are settled by rank, so null sorts before false, true, numbers and
  // text, and a list beside a text just sorts last. The error below needs two lists or maps to
  // meet.
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: return a.AsBool() == b.AsBool() ? 0 : (a.AsBool() ? 1 : -1);
    case 2:
    case 3: return CompareOverrideValues(a, b);
    default: return Fail("sort only supports scalar array values in override-expr");
  }
}

bool OverrideEqual(const OverrideValue& a, const OverrideValue& b) {
  const auto x = OverrideNumber(a);
  if (x.is_number) {
    const auto y = OverrideNumber(b);
    return y.is_number && x.is_integer == y.is_integer && x.value == y.value;
  }
  // The kind test follows the number test because a signed and an unsigned integer of the same
  // value have different kinds yet are equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kList: {
      const auto &l = a.AsList(), &r = b.AsList();
      if (l.size() != r.size()) return false;
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (!OverrideEqual(l[i], r[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const auto &l = a.AsMap(), &r = b.AsMap();
      // With equal sizes and distinct keys, looking up the left keys in the right map is enough,
      // and entry order does not matter.
      if (l.size() != r.size()) return false;
      for (const auto& e : l) {
        const auto* other = OverrideMapGet(r, KeyText(e.key));
        if (other == nullptr || !OverrideEqual(e.value, *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool OverrideYQEqual(const OverrideValue& a, const OverrideValue& b) {
  // Lists and maps are never equal under ==, not even two empty lists.
  if (!OverrideIsScalar(a) || !OverrideIsScalar(b)) return false;
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  const auto x = OverrideNumber(a), y = OverrideNumber(b);
  // Two numbers must agree in kind and value, so 1 == 1.0 is false. Other pairs compare as
  // printed, so "1" == 1 and "true" == true hold. Null is settled above, which keeps it from
  // equalling the text "null".
  if (x.is_number && y.is_number) return x.is_integer == y.is_integer && x.value == y.value;
  return OverridePrintedForm(a) == OverridePrintedForm(b);
}

bool OverrideContains(const OverrideValue& a, const OverrideValue& b) {
  if (a.IsMap()) {
    if (!b.IsMap()) return false;
    for (const auto& e : b.AsMap()) {
      const auto* have = OverrideMapGet(a.AsMap(), KeyText(e.key));
      if (have == nullptr) return false;
      // Equality is tried first because OverrideContains returns false for two numbers, booleans
      // or nulls, even equal ones.
      if (!OverrideEqual(*have, e.value) && !OverrideContains(*have, e.value)) return false;
    }
    return true;
  }
  if (a.IsList()) {
    auto one = [&](const OverrideValue& c) {
      for (const auto& e : a.AsList()) {
        if (OverrideEqual(e, c) || OverrideContains(e, c)) return true;
      }
      return false;
    };
    if (b.IsList()) {
      // Each wanted element is searched for on its own, so one element of a may satisfy several of
      // b, and order is ignored.
      for (const auto& c : b.AsList()) {
        if (!one(c)) return false;
      }
      return true;
    }
    return one(b);
  }
  if (IsText(a)) return IsText(b) && a.AsString().find(b.AsString()) != std::string::npos;
  return false;
}

// The copy is as deep as the value type's own copy.
OverrideValue CloneOverrideValue(const OverrideValue& v) { return v; }

// A non-map a counts as empty and a non-map b changes nothing. Where both sides hold a map under a
// key they are merged recursively; otherwise b's value wins, lists included.
OverrideValue MergeOverrideMaps(const OverrideValue& a, const OverrideValue& b) {
  OverrideValue out = a.IsMap() ? a : OverrideValue(OverrideValue::Map{});
  if (!b.IsMap()) return out;
  for (const auto& e : b.AsMap()) {
    const std::string key = KeyText(e.key);
    const OverrideValue* cur = OverrideMapGet(out.AsMap(), key);
    if (cur != nullptr && cur->IsMap() && e.value.IsMap()) {
      // cur points into out, so the merged value is finished before OverrideMapSet overwrites that
      // entry.
      OverrideValue merged = MergeOverrideMaps(*cur, e.value);
      OverrideMapSet(out.AsMap(), key, std::move(merged));
    } else {
      OverrideMapSet(out.AsMap(), key, e.value);
    }
  }
  return out;
}

OverrideValue FlattenOverrideArray(const OverrideValue::List& seq, int64_t depth) {
  OverrideValue::List out;
  for (const auto& e : seq) {
    if (e.IsList() && depth != 0) {
      // Each level entered uses up one unit of depth, while a negative depth is passed on as is
      // and never reaches 0. With depth 1, [1, [2, [3]]] becomes [1, 2, [3]].
      OverrideValue inner = FlattenOverrideArray(e.AsList(), depth < 0 ? depth : depth - 1);
      for (auto& x : inner.AsList()) out.push_back(std::move(x));
    } else {
      out.push_back(e);
    }
  }
  return OverrideValue(std::move(out));
}

// Keys are plain text, so the integer 1, the real 1.0 and the text "1" share one key. Exceptions
// from the YAML writer become an error result.
Result<std::string> OverrideUniqueKey(const OverrideValue& v) {
  if (v.IsNull()) return std::string("null");
  if (OverrideIsScalar(v)) return OverridePrintedForm(v);
  try {
    return OverrideYamlText(v);
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }
}

// Returns the first match or null. The pointer refers into m, so it must not be used after an
// entry is added or erased.
const OverrideValue* OverrideMapGet(const OverrideValue::Map& m, std::string_view key) {
  for (const auto& e : m) {
    if (e.key.IsString() ? e.key.AsString() == key : e.key.Text() == key) return &e.value;
  }
  return nullptr;
}

// An existing entry keeps its position and its original key, and just the value changes. A new key
// is appended at the end as text.
void OverrideMapSet(OverrideValue::Map& m, std::string_view key, OverrideValue v) {
  for (auto& e : m) {
    if (e.key.IsString() ? e.key.AsString() == key : e.key.Text() == key) {
      e.value = std::move(v);
      return;
    }
  }
  m.push_back(structure::MapEntry{OverrideValue(std::string(key)), std::move(v)});
}

// Removes the first match and reports whether there was one.
bool OverrideMapErase(OverrideValue::Map& m, std::string_view key) {
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->key.IsString() ? it->key.AsString() == key : it->key.Text() == key) {
      m.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<const structure::MapEntry*> OverrideSortedEntries(const OverrideValue::Map& m) {
  std::vector<const structure::MapEntry*> out;
  out.reserve(m.size());
  // The result points into m, which must outlive it and stay unmodified. The stable sort keeps
  // entries with equal key text in their original order.
  for (const auto& e : m) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto* a, const auto* b) { return KeyText(a->key) < KeyText(b->key); });
  return out;
}

}  // namespace bk::provider
