#include "engine/config/yaml_merge.h"

#include <vector>

namespace bk::config {
namespace {

using structure::Value;

std::size_t CountNodes(const Value& v) {
  std::size_t n = 1;
  if (v.IsList()) {
    for (const auto& e : v.AsList()) n += CountNodes(e);
  } else if (v.IsMap()) {
    for (const auto& e : v.AsMap()) n += CountNodes(e.key) + CountNodes(e.value);
  }
  return n;
}

bool HasKey(const Value::Map& m, const Value& key) {
  for (const auto& e : m) {
    if (e.key == key) return true;
  }
  return false;
}

Status Expand(Value& v, std::size_t& left) {
  if (v.IsList()) {
    for (auto& e : v.AsList()) BK_CHECK(Expand(e, left));
    return Ok();
  }
  if (!v.IsMap()) return Ok();
  Value::Map& m = v.AsMap();
  // Expand nested maps first so merged sources are already flat.
  for (auto& e : m) BK_CHECK(Expand(e.value, left));

  std::vector<Value> sources;
  Value::Map kept;
  for (auto& e : m) {
    if (e.key.IsString() && e.key.AsString() == "<<") {
      if (e.value.IsMap()) {
        sources.push_back(std::move(e.value));
      } else if (e.value.IsList()) {
        for (auto& s : e.value.AsList()) {
          if (!s.IsMap()) return Fail("yaml: map merge requires map or sequence of maps as the value");
          sources.push_back(std::move(s));
        }
      } else if (!e.value.IsNull()) {
        return Fail("yaml: map merge requires map or sequence of maps as the value");
      }
    } else {
      kept.push_back(std::move(e));
    }
  }
  if (sources.empty()) {
    m = std::move(kept);
    return Ok();
  }
  for (auto& src : sources) {
    for (auto& e : src.AsMap()) {
      if (HasKey(kept, e.key)) continue;
      std::size_t n = CountNodes(e.key) + CountNodes(e.value);
      if (n > left) return Fail("yaml: document is too large after merge keys are expanded");
      left -= n;
      kept.push_back(std::move(e));
    }
  }
  m = std::move(kept);
  return Ok();
}

}  // namespace

Status ExpandMergeKeys(Value& v, std::size_t budget) {
  std::size_t left = budget;
  return Expand(v, left);
}

}  // namespace bk::config
