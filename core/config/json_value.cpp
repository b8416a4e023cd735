/*
 * Converts recursively between JSON documents and the engine's values, one switch per direction.
 * Numbers need care on the way in, where integers too large for a double to hold exactly become
 * reals; on the way out each kind maps straight to its JSON counterpart and map order is kept.
 */
#include "core/config/json_value.h"

#include <cmath>

namespace bk::core::config {

structure::Value JsonToValue(const nlohmann::json& j) {
  using structure::Value;
  constexpr double kExact = 9007199254740992.0;  // 2^53
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: {
      auto i = j.get<std::int64_t>();
      // The magnitude is taken after the cast because negating the smallest 64-bit integer would
      // overflow. 9007199254740991 stays an integer, while 9007199254740992 becomes a real.
      if (std::fabs(static_cast<double>(i)) < kExact) return Value(i);
      return Value(static_cast<double>(i));
    }
    case nlohmann::json::value_t::number_unsigned: {
      // The parser stores non-negative integers as unsigned, so a port such as 7890 arrives here
      // and leaves as a signed integer.
      auto u = j.get<std::uint64_t>();
      if (static_cast<double>(u) < kExact) return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(JsonToValue(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value::Map m;
      m.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) m.push_back({Value(it.key()), JsonToValue(it.value())});
      return Value(std::move(m));
    }
    case nlohmann::json::value_t::binary:
      return Value();
  }
  return Value();
}

nlohmann::ordered_json ValueToJson(const structure::Value& v) {
  using K = structure::Value::Kind;
  switch (v.kind()) {
    case K::kNull: return nullptr;
    case K::kBool: return v.AsBool();
    case K::kInt: return v.AsInt();
    case K::kUint: return v.AsUint();
    case K::kFloat: return v.AsFloat();
    case K::kString: return v.AsString();
    case K::kList: {
      // Starting from an explicit array makes an empty list come out as [] and not as null; the
      // map case does the same with {}.
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v.AsList()) a.push_back(ValueToJson(e));
      return a;
    }
    case K::kMap: {
      auto o = nlohmann::ordered_json::object();
      // Two keys with the same text form collapse into one entry: the later value wins and takes
      // the earlier position.
      for (const auto& e : v.AsMap()) o[e.key.IsString() ? e.key.AsString() : e.key.Text()] = ValueToJson(e.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace bk::core::config
