/*
 * Implements a dynamically typed value and builds it from parsed YAML. FromYaml sets up a budget
 * and Convert walks the nodes depth first, paying one unit for each; scalars go to TaggedScalar,
 * which leaves untagged plain text to ResolvePlainScalar. Maps are ordered entry lists, so lookup
 * is a linear scan and conversion keeps duplicate keys.
 */
#include "engine/common/structure/value.h"

#include "engine/common/structure/numbers.h"

#include <cmath>
#include <limits>
#include <regex>

namespace bk::structure {

// Appends the pairs as given, without looking for duplicates; with a repeated key, Find returns
// the first entry.
Value Value::MakeMap(std::initializer_list<std::pair<const char*, Value>> items) {
  Map m;
  m.reserve(items.size());
  for (const auto& [k, v] : items) m.push_back(MapEntry{Value(k), v});
  return Value(std::move(m));
}

// Keys that are not text are passed over, so an entry with the integer key 1 is not found as "1".
// The pointer aims into this map's storage, and a later Set that appends can invalidate it.
const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const auto& e : AsMap()) {
    if (e.key.IsString() && e.key.AsString() == key) return &e.value;
  }
  return nullptr;
}

// Anything other than a map, null included, is first replaced by an empty map, which drops its old
// content. An existing key keeps its position.
void Value::Set(std::string key, Value v) {
  if (!IsMap()) v_ = Map{};
  for (auto& e : AsMap()) {
    if (e.key.IsString() && e.key.AsString() == key) {
      e.value = std::move(v);
      return;
    }
  }
  AsMap().push_back(MapEntry{Value(std::move(key)), std::move(v)});
}

// These words end up in decoder errors that the tests compare literally, such as 'slice' for a
// list.
const char* Value::KindName() const {
  switch (kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "slice";
    case Kind::kMap: return "map";
  }
  return "unknown";
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(AsInt());
    case Kind::kUint: return std::to_string(AsUint());
    case Kind::kFloat: return FormatFloatShortest(AsFloat());
    case Kind::kString: return AsString();
    case Kind::kList: return "[...]";
    case Kind::kMap: return "map[...]";
  }
  return "";
}

// Kinds must match first, so a signed 5 differs from an unsigned 5 or 5.0. Maps compare entry by
// entry in order: the same keys in another order are unequal. A NaN makes any value holding it
// unequal to itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.AsBool() == b.AsBool();
    case Value::Kind::kInt: return a.AsInt() == b.AsInt();
    case Value::Kind::kUint: return a.AsUint() == b.AsUint();
    case Value::Kind::kFloat: return a.AsFloat() == b.AsFloat();
    case Value::Kind::kString: return a.AsString() == b.AsString();
    case Value::Kind::kList: return a.AsList() == b.AsList();
    case Value::Kind::kMap: {
      const auto &x = a.AsMap(), &y = b.AsMap();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i].key == y[i].key) || !(x[i].value == y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

// The empty string counts as null only for plain scalars; quoted ones are returned as text by
// TaggedScalar before this is asked.
bool IsNullWord(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// nullopt means "not a truth word", which callers must keep apart from false. Words such as yes
// stay text.
std::optional<bool> BoolWord(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<double> SpecialFloat(const std::string& s) {
  static const char* kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const char* kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  static const char* kNan[] = {".nan", ".NaN", ".NAN"};
  for (const char* w : kInf) {
    if (s == w) return std::numeric_limits<double>::infinity();
  }
  for (const char* w : kNegInf) {
    if (s == w) return -std::numeric_limits<double>::infinity();
  }
  for (const char* w : kNan) {
    if (s == w) return std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

// Tries signed, then unsigned, then real, so a whole number takes the first kind that holds it:
// 2^63 fails as int64 and becomes uint64.
std::optional<Value> NumberWord(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char c = s[0];
  if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;
  std::string plain;
  plain.reserve(s.size());
  for (char ch : s) {
    // Underscores are dropped wherever they stand, so plain 1__0 reads as 10, although the decoder
    // refuses the same characters in a text value.
    if (ch != '_') plain.push_back(ch);
  }
  if (auto i = ParseIntText(plain, 64, /*allow_underscores=*/false)) return Value(*i);
  if (auto u = ParseUintText(plain, 64, /*allow_underscores=*/false)) return Value(*u);
  // Limits what reaches the float parser: "1." and ".5" pass, "1e" does not. Digits too long for
  // 64 bits also match and can become a real.
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (std::regex_match(plain, kFloat)) {
    if (auto f = ParseFloatText(plain, 64)) return Value(*f);
  }
  return std::nullopt;
}

}  // namespace

Value ResolvePlainScalar(const std::string& text) {
  if (IsNullWord(text)) return Value();
  // Tests whether a word was found, not its truth, so "false" stops here as well.
  if (auto b = BoolWord(text)) return Value(*b);
  if (auto f = SpecialFloat(text)) return Value(*f);
  if (auto n = NumberWord(text)) return *n;
  // Keeps the original text, underscores included, and not the stripped copy NumberWord worked on.
  return Value(text);
}

namespace {

Result<Value> TaggedScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // yaml-cpp reports "!" for quoted scalars, which is why '123' stays text.
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return Value(text);
  if (tag == "?" || tag.empty()) return ResolvePlainScalar(text);
  Value v = ResolvePlainScalar(text);
  auto bad = [&] { return Failf("cannot decode {} as {}", text, tag); };
  if (tag == "tag:yaml.org,2002:int") {
    if (v.kind() != Value::Kind::kInt && v.kind() != Value::Kind::kUint) return bad();
  } else if (tag == "tag:yaml.org,2002:float") {
    // An integer is widened, so !!float 5 gives 5.0 and not an error.
    if (v.kind() == Value::Kind::kInt) return Value(static_cast<double>(v.AsInt()));
    if (v.kind() == Value::Kind::kUint) return Value(static_cast<double>(v.AsUint()));
    if (v.kind() != Value::Kind::kFloat) return bad();
  } else if (tag == "tag:yaml.org,2002:bool") {
    if (v.kind() != Value::Kind::kBool) return bad();
  } else if (tag == "tag:yaml.org,2002:null") {
    if (!v.IsNull()) return bad();
  }
  // A tag none of the branches names also ends here, and its value keeps the plain typing.
  return v;
}

// left is shared by the whole recursion, and an aliased node is walked and paid for at each use.
// Keys count too: {a: 1} costs three, for the map, the key and the value.
Result<Value> Convert(const YAML::Node& node, std::size_t& left) {
  // Checked before the decrement, as an unsigned zero would wrap to a huge budget.
  if (left == 0) return Fail("yaml: document expands to too many values");
  --left;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar:
      return TaggedScalar(node);
    case YAML::NodeType::Sequence: {
      Value::List list;
      list.reserve(node.size());
      for (const auto& item : node) {
        BK_TRY(Value v, Convert(item, left));
        list.push_back(std::move(v));
      }
      return Value(std::move(list));
    }
    case YAML::NodeType::Map: {
      Value::Map map;
      map.reserve(node.size());
      for (auto it = node.begin(); it != node.end(); ++it) {
        BK_TRY(Value k, Convert(it->first, left));
        BK_TRY(Value v, Convert(it->second, left));
        map.push_back(MapEntry{std::move(k), std::move(v)});
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

Result<Value> FromYaml(const YAML::Node& node, std::size_t budget) {
  std::size_t left = budget;
  return Convert(node, left);
}

}  // namespace bk::structure
