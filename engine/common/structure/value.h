// Value: the loosely typed value a profile entry arrives as (nothing, truth
// value, integer, real, text, list or map), and the one place where YAML
// plain scalars get their type.
#pragma once

#include "engine/common/errors/error.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bk::structure {

class Value;
struct MapEntry;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };
  using List = std::vector<Value>;
  // Keys may be of any kind; document order is kept.
  using Map = std::vector<MapEntry>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  static Value MakeList(std::initializer_list<Value> items) { return Value(List(items)); }
  static Value MakeMap(std::initializer_list<std::pair<const char*, Value>> items);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsString() const { return kind() == Kind::kString; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // The value under a text key of a map, or nullptr.
  const Value* Find(std::string_view key) const;
  // Sets a text key of a map, appending it when new.
  void Set(std::string key, Value v);

  // The kind's name in error texts: "string", "int", "slice", "map" ...
  const char* KindName() const;
  // A short text form for paths of map entries.
  std::string Text() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

struct MapEntry {
  Value key;
  Value value;
};

// Converts a parsed YAML node. Plain scalars are typed as the profile
// reader types them: null (~, null, empty), true/false, integers (decimal,
// 0x, 0o, 0b, legacy leading-0 octal, underscores allowed), reals
// (including .inf and .nan), everything else text. Quoted scalars are text;
// explicit !!str, !!int, !!float, !!bool and !!null tags are honoured.
// Aliases are copied where they are used; a document that expands to more
// than budget values (an alias bomb) is refused.
inline constexpr std::size_t kDefaultNodeBudget = std::size_t{1} << 22;
Result<Value> FromYaml(const YAML::Node& node, std::size_t budget = kDefaultNodeBudget);

// The typing rule for one plain scalar.
Value ResolvePlainScalar(const std::string& text);

}  // namespace bk::structure
