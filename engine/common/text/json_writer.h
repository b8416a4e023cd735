// A small JSON writer for records on hot paths: it appends straight to a
// string, keeps keys in the order written and writes no whitespace.
// Strings are escaped with AppendJSONString, floats with AppendJSONFloat.
//
//   std::string out;
//   JsonWriter w(out);
//   w.BeginObject().Key("id").String(id).Key("up").Int(n).EndObject();
//
// The caller is responsible for well-formed nesting; the writer only
// places commas and colons.
#pragma once

#include "engine/common/text/float_format.h"
#include "engine/common/text/json_escape.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace bk::text {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject() {
    Sep();
    out_.push_back('{');
    comma_ = false;
    return *this;
  }
  JsonWriter& EndObject() {
    out_.push_back('}');
    comma_ = true;
    return *this;
  }
  JsonWriter& BeginArray() {
    Sep();
    out_.push_back('[');
    comma_ = false;
    return *this;
  }
  JsonWriter& EndArray() {
    out_.push_back(']');
    comma_ = true;
    return *this;
  }
  JsonWriter& Key(std::string_view k) {
    Sep();
    AppendJSONString(out_, k);
    out_.push_back(':');
    comma_ = false;
    return *this;
  }

  JsonWriter& String(std::string_view v) {
    Sep();
    AppendJSONString(out_, v);
    return Done();
  }
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Double(double v) {
    Sep();
    AppendJSONFloat(out_, v);
    return Done();
  }
  JsonWriter& Bool(bool v) {
    Sep();
    out_ += v ? "true" : "false";
    return Done();
  }
  JsonWriter& Null() {
    Sep();
    out_ += "null";
    return Done();
  }
  // Already-encoded JSON, copied as it is.
  JsonWriter& Raw(std::string_view json) {
    Sep();
    out_ += json;
    return Done();
  }
  // A whole nlohmann value (object keys in the value's own order).
  template <class Json>
  JsonWriter& Value(const Json& j);

  std::string& Out() { return out_; }

 private:
  void Sep() {
    if (comma_) out_.push_back(',');
  }
  JsonWriter& Done() {
    comma_ = true;
    return *this;
  }

  std::string& out_;
  bool comma_ = false;  // a value was just completed at this level
};

template <class Json>
JsonWriter& JsonWriter::Value(const Json& j) {
  using V = nlohmann::detail::value_t;
  switch (j.type()) {
    case V::object:
      BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
    case V::array:
      BeginArray();
      for (const auto& e : j) Value(e);
      return EndArray();
    case V::string:
      return String(j.template get_ref<const typename Json::string_t&>());
    case V::boolean:
      return Bool(j.template get<bool>());
    case V::number_integer:
      return Int(j.template get<std::int64_t>());
    case V::number_unsigned:
      return Uint(j.template get<std::uint64_t>());
    case V::number_float:
      return Double(j.template get<double>());
    default:  // null, discarded, binary
      return Null();
  }
}

// The compact text of a nlohmann value with this writer's escaping.
template <class Json>
std::string DumpJSON(const Json& j) {
  std::string out;
  JsonWriter(out).Value(j);
  return out;
}

}  // namespace bk::text
