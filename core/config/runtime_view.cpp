/*
 * Builds the runtime view as a three-way merge of the file's own tree (base), the record parsed
 * from that file (before) and the record after patching (after). handleGetRuntimeConfig gathers
 * the three, buildRuntimeConfigNode turns them into loose values, and the merge functions recurse
 * through maps and lists. Where before and after agree the file's form is kept; where they differ
 * the patched value is shown. Emitting YAML comes last.
 */
#include "core/config/runtime_view.h"

#include "engine/config/yaml_emit.h"
#include "engine/config/yaml_merge.h"

#include <yaml-cpp/yaml.h>

namespace bk::core::config {
namespace {

using structure::Value;

// Keys that are not strings are compared by their text, so a numeric key 1 matches "1".
std::string KeyText(const Value& k) { return k.IsString() ? k.AsString() : k.Text(); }

const Value* Lookup(const Value* m, const std::string& key) {
  if (!m || !m->IsMap()) return nullptr;
  for (const auto& e : m->AsMap()) {
    if (KeyText(e.key) == key) return &e.value;
  }
  return nullptr;
}

const Value* FindItemByName(const Value* seq, const std::string& name) {
  if (!seq || !seq->IsList()) return nullptr;
  for (const auto& item : seq->AsList()) {
    const Value* n = item.IsMap() ? item.Find("name") : nullptr;
    if (n && n->IsString() && n->AsString() == name) return &item;
  }
  return nullptr;
}

Value MergeSequence(const Value& base, const Value* before, const Value& after) {
  Value::List out;
  const auto& items = after.AsList();
  out.reserve(items.size());
  // Pairing by index is used only when all three lists have the same length. Otherwise items pair
  // by name, and an item with no name or no partner in the file is taken from the patched list as
  // it is. Order and membership follow the patched list either way.
  bool by_position = before && before->IsList() && base.AsList().size() == before->AsList().size() &&
                     before->AsList().size() == items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value* b = nullptr;
    const Value* bf = nullptr;
    if (by_position) {
      b = &base.AsList()[i];
      bf = &before->AsList()[i];
    } else if (const Value* n = items[i].IsMap() ? items[i].Find("name") : nullptr; n && n->IsString()) {
      b = FindItemByName(&base, n->AsString());
      bf = FindItemByName(before, n->AsString());
    }
    out.push_back(mergeRuntimeNode(b, bf, items[i]));
  }
  return Value(std::move(out));
}

}  // namespace

Status expandMergeKeysInPlace(Value& v) { return engcfg::ExpandMergeKeys(v, structure::kDefaultNodeBudget); }

// The equality test comes before the recursion, so an untouched subtree returns exactly as the
// file has it. Nested maps get an empty forced set: forcing applies to top-level keys only.
Value mergeRuntimeNode(const Value* base, const Value* before, const Value& after) {
  if (!base) return after;
  if (before && *before == after) return *base;
  if (base->IsMap() && after.IsMap()) return mergeRuntimeMapping(*base, before, after, {});
  if (base->IsList() && after.IsList()) return MergeSequence(*base, before, after);
  return after;
}

Value mergeRuntimeMapping(const Value& base, const Value* before, const Value& after,
                          const std::set<std::string>& forced) {
  Value::Map out;
  std::set<std::string> seen;
  // First pass, in file order. A key in both the file and the patched record is merged; one that
  // the earlier record had and the patched one lacks was removed by the patch and is left out.
  for (const auto& e : base.AsMap()) {
    std::string k = KeyText(e.key);
    seen.insert(k);
    const Value* a = Lookup(&after, k);
    const Value* b = Lookup(before, k);
    if (a) {
      out.push_back({e.key, mergeRuntimeNode(&e.value, b, *a)});
    } else if (!b) {
      out.push_back(e);  // a key the record does not know
    }
  }
  // Second pass: keys the file lacks. One is added if its value changed, if the earlier record did
  // not have it, or if it is forced.
  for (const auto& e : after.AsMap()) {
    std::string k = KeyText(e.key);
    if (seen.count(k)) continue;
    const Value* b = Lookup(before, k);
    if (!forced.count(k) && b && *b == e.value) continue;  // an untouched default
    out.push_back(e);
  }
  return Value(std::move(out));
}

Result<Value> buildRuntimeConfigNode(std::string_view bytes, const engcfg::RawConfig& before,
                                     const engcfg::RawConfig& after, const std::set<std::string>& forced) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(bytes));
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
  // A document whose root is not a map, such as an empty one, merges as an empty map.
  Value base = Value(Value::Map{});
  if (node.IsMap()) {
    BK_TRY(base, structure::FromYaml(node));
    // Keys pulled in through "<<" must stand as ordinary keys before the merge, or they would not
    // line up with those of the encoded records.
    BK_CHECK(expandMergeKeysInPlace(base));
  }
  Value b = engcfg::EncodeRawConfig(before);
  Value a = engcfg::EncodeRawConfig(after);
  return mergeRuntimeMapping(base, &b, a, forced);
}

Result<std::string> handleGetRuntimeConfig(const SetupParams& params) {
  const bool scripted = !params.scripted_config.empty();
  // Read before loadPatchedConfig, which deletes a scripted file once it has used it.
  BK_TRY(std::string bytes, readFile(scripted ? params.scripted_config : params.profile_path));
  Result<engcfg::RawConfig> before;
  if (scripted) {
    before = decodeScriptedConfig(bytes);
  } else {
    // The quoted text is used for the tree as well as for the record, so short ids stay text in
    // both.
    bytes = QuoteShortIds(bytes);
    before = parseProfile(bytes, params.age_secret_key);
  }
  if (!before) return Fail(before.error());
  BK_TRY(PatchedConfig after, loadPatchedConfig(params));
  std::set<std::string> forced;
  if (params.patch && RawPresent(params.patch->general)) {
    // Parsing without exceptions: malformed text gives a value that is not an object, and nothing
    // is forced.
    auto g = nlohmann::json::parse(params.patch->general, nullptr, false);
    if (g.is_object()) {
      for (auto it = g.begin(); it != g.end(); ++it) forced.insert(it.key());
    }
  }
  BK_TRY(Value merged, buildRuntimeConfigNode(bytes, *before, after.raw, forced));
  return engcfg::EncodeYaml(merged);
}

}  // namespace bk::core::config
