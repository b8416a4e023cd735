/*
 * Rewrites the "<<" entries of a value tree in place, from the innermost maps outwards.
 * ExpandMergeKeys starts one counter that Expand passes by reference through the whole recursion,
 * so all merges in the document draw on the same budget. Entries are moved rather than copied, so
 * after a failure the tree may be half rewritten and must not be used.
 */
#include "engine/config/yaml_merge.h"

#include <vector>

namespace bk::config {
namespace {

using structure::Value;

// Counts the value itself and everything below it, keys included: {a: 1} is 3.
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

  auto isMerge = [](const Value& k) { return k.IsString() && k.AsString() == "<<"; };
  // Collected before any merging, because a key written after "<<" still wins: {<<: {a: 1}, a: 2}
  // keeps only a: 2.
  Value::Map own;
  bool any = false;
  for (const auto& e : m) {
    if (isMerge(e.key)) any = true;
    else own.push_back({e.key, Value()});
  }
  if (!any) return Ok();
  // The mapping's own keys win, then earlier sources; merged keys take the
  // place where "<<" stood, so the key order reads as written.
  Value::Map out;
  Value::Map contributed;
  for (auto& e : m) {
    if (!isMerge(e.key)) {
      out.push_back(std::move(e));
      continue;
    }
    std::vector<Value*> sources;
    if (e.value.IsMap()) {
      sources.push_back(&e.value);
    } else if (e.value.IsList()) {
      for (auto& src : e.value.AsList()) {
        if (!src.IsMap()) return Fail("yaml: map merge requires map or sequence of maps as the value");
        sources.push_back(&src);
      }
    } else if (!e.value.IsNull()) {
      return Fail("yaml: map merge requires map or sequence of maps as the value");
    }
    for (Value* src : sources) {
      for (auto& se : src->AsMap()) {
        if (HasKey(own, se.key) || HasKey(contributed, se.key)) continue;
        std::size_t n = CountNodes(se.key) + CountNodes(se.value);
        // Comparing before subtracting keeps the unsigned counter from wrapping. Merging a: [1, 2]
        // costs 4: the key, the list and two items.
        if (n > left) return Fail("yaml: document is too large after merge keys are expanded");
        left -= n;
        // The key is copied here because the next step moves the entry away.
        contributed.push_back({se.key, Value()});
        out.push_back(std::move(se));
      }
    }
  }
  m = std::move(out);
  return Ok();
}

}  // namespace

Status ExpandMergeKeys(Value& v, std::size_t budget) {
  std::size_t left = budget;
  return Expand(v, left);
}

}  // namespace bk::config
