/*
 * Reads pasted text as YAML first and as share links second, then tries to build each candidate as
 * an outbound. nodeMappings picks the candidate maps out of a document, parseNodes sorts them into
 * usable and invalid ones, and handleParseNodes renders that outcome as JSON. Bad input is
 * reported in the error field of the answer.
 */
#include "core/config/nodes_parse.h"

#include "core/config/json_value.h"
#include "core/config/patch_groups.h"
#include "engine/adapter/parser.h"
#include "engine/common/convert/converter.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <yaml-cpp/yaml.h>

namespace bk::core::config {

namespace {

// JSON objects only have text keys.
bool NonTextKey(const Value& v) {
  // Looks through lists and maps at every depth. ValueToJson would otherwise turn a key such as 1
  // into text without notice.
  if (v.IsList()) {
    for (const auto& e : v.AsList()) {
      if (NonTextKey(e)) return true;
    }
  }
  if (v.IsMap()) {
    for (const auto& e : v.AsMap()) {
      if (!e.key.IsString() || NonTextKey(e.value)) return true;
    }
  }
  return false;
}

}  // namespace

// Accepts a document with a "proxies" member, a single entry with a "type", or a bare list of
// entries. "proxies" is tried before "type", and its value goes through the same function again. A
// map with neither gives nothing.
std::vector<Value> nodeMappings(const Value& doc) {
  std::vector<Value> out;
  if (doc.IsMap()) {
    for (const auto& e : doc.AsMap()) {
      // One key that is not text disqualifies the whole map, just as it does for an entry of a
      // list below.
      if (!e.key.IsString()) return out;
    }
    if (const Value* p = doc.Find("proxies")) return nodeMappings(*p);
    if (doc.Find("type")) out.push_back(doc);
    return out;
  }
  if (doc.IsList()) {
    for (const auto& e : doc.AsList()) {
      if (!e.IsMap()) continue;
      bool textKeys = true;
      for (const auto& kv : e.AsMap()) textKeys = textKeys && kv.key.IsString();
      if (textKeys) out.push_back(e);
    }
  }
  return out;
}

parseNodesOutcome parseNodes(std::string_view input) {
  parseNodesOutcome out;
  const std::string text = TrimSpace(input);
  if (text.empty()) {
    out.error = "empty content";
    return out;
  }
  std::vector<Value> candidates;
  try {
    auto doc = structure::FromYaml(YAML::Load(text));
    if (doc) candidates = nodeMappings(*doc);
  } catch (const YAML::Exception&) {
    // not a document: share links below
  }
  // This covers text that is not YAML, YAML of another shape such as a plain line of links, and an
  // empty "proxies" list.
  if (candidates.empty()) {
    auto links = convert::ConvertsV2Ray(text);
    if (!links) {
      out.error = links.error().Message();
      return out;
    }
    candidates = std::move(*links);
  }
  for (auto& c : candidates) {
    const std::string name = TextMember(c, "name");
    if (TrimSpace(name).empty()) {
      out.invalid.push_back({name, "missing name"});
      continue;
    }
    // Removed before the build, so the outbound is tested on its own and the returned entry does
    // not name a dialer either.
    EraseMember(c, "dialer-proxy");
    auto proxy = adapter::ParseProxy(c);
    if (!proxy) {
      out.invalid.push_back({name, proxy.error().Message()});
      continue;
    }
    (void)(*proxy)->Close();  // only proof that it builds
    out.proxies.push_back(std::move(c));
  }
  if (out.proxies.empty()) {
    // With nothing usable, the reason of the last rejected entry stands for the whole input.
    out.error = out.invalid.empty() ? "no proxies found" : out.invalid.back().error;
  }
  return out;
}

std::string handleParseNodes(std::string_view text) {
  const parseNodesOutcome r = parseNodes(text);
  // Besides the key check, dump itself throws on strings that are not valid UTF-8.
  try {
    nlohmann::ordered_json j;
    // An empty result is written as null, not as []; the invalid list below follows the same rule.
    if (r.proxies.empty()) {
      j["proxies"] = nullptr;
    } else {
      j["proxies"] = nlohmann::ordered_json::array();
      for (const auto& p : r.proxies) {
        if (NonTextKey(p)) throw std::runtime_error("json: unsupported type: map with non-string keys");
        j["proxies"].push_back(ValueToJson(p));
      }
    }
    j["invalid"] = r.invalid.size();
    if (r.invalid.empty()) {
      j["invalidItems"] = nullptr;
    } else {
      j["invalidItems"] = nlohmann::ordered_json::array();
      for (const auto& i : r.invalid) j["invalidItems"].push_back({{"name", i.name}, {"error", i.error}});
    }
    j["error"] = r.error;
    return j.dump();
  } catch (const std::exception& e) {
    // One entry that cannot be written replaces the whole answer, including the usable entries and
    // the invalid count.
    nlohmann::ordered_json j{{"proxies", nullptr}, {"invalid", 0}, {"invalidItems", nullptr}, {"error", e.what()}};
    return j.dump();
  }
}

}  // namespace bk::core::config
