// OrderedMap: a map that remembers the order in which keys were first
// inserted and keeps it through JSON and YAML. It has no lock; one task owns
// it at a time.
#pragma once

#include "engine/common/errors/error.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

namespace bk::orderedmap {

namespace detail {

// HTML-safe JSON: <, > and & (and the two line separators) escaped. In
// JSON text they can only occur inside strings, so the whole text is safe
// to rewrite.
std::string HtmlSafe(const std::string& json);

// The YAML reader's numbering of node kinds.
int YamlKindNumber(const YAML::Node& n);

// Generic JSON values as YAML nodes.
YAML::Node ToYaml(const nlohmann::json& j);
nlohmann::json FromYaml(const YAML::Node& n);

template <class T>
YAML::Node AnyToYaml(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return ToYaml(nlohmann::json(v));
  } else {
    return YAML::Node(v);
  }
}

}  // namespace detail

template <class K, class V>
class OrderedMap;

template <class K, class V>
struct Pair {
  Pair(K k, V v) : Key(std::move(k)), Value(std::move(v)) {}

  K Key;
  V Value;

  // The pair after this one in insertion order, or nullptr.
  Pair* Next() {
    auto it = std::next(element_);
    return it == list_->end() ? nullptr : &*it;
  }

 private:
  friend class OrderedMap<K, V>;
  typename std::list<Pair>::iterator element_;
  std::list<Pair>* list_ = nullptr;
};

template <class K, class V>
class OrderedMap {
 public:
  using PairT = Pair<K, V>;

  OrderedMap() = default;
  explicit OrderedMap(std::size_t capacity) { pairs_.reserve(capacity); }
  OrderedMap(const OrderedMap& o) { CopyFrom(o); }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      pairs_.clear();
      list_.clear();
      CopyFrom(o);
    }
    return *this;
  }
  OrderedMap(OrderedMap&& o) noexcept = default;
  OrderedMap& operator=(OrderedMap&& o) noexcept = default;

  // An existing key keeps its place; a new one goes to the back. Returns the
  // previous value when the key was present.
  std::optional<V> Set(const K& key, V value) {
    auto it = pairs_.find(key);
    if (it != pairs_.end()) {
      return std::exchange(it->second->Value, std::move(value));
    }
    list_.push_back(PairT{key, std::move(value)});
    auto el = std::prev(list_.end());
    el->element_ = el;
    el->list_ = &list_;
    pairs_.emplace(key, el);
    return std::nullopt;
  }

  std::optional<V> Get(const K& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return std::nullopt;
    return it->second->Value;
  }
  PairT* GetPair(const K& key) {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : &*it->second;
  }

  std::optional<V> Delete(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return std::nullopt;
    V v = std::move(it->second->Value);
    list_.erase(it->second);
    pairs_.erase(it);
    return v;
  }

  int64_t Len() const { return static_cast<int64_t>(list_.size()); }

  // Walk with Oldest and Next; the pair stood on may be deleted once its
  // successor has been taken.
  PairT* Oldest() { return list_.empty() ? nullptr : &list_.front(); }

  std::string MarshalJSON() const {
    std::string out = "{";
    bool first = true;
    for (const auto& p : list_) {
      if (!first) out += ',';
      first = false;
      out += nlohmann::json(p.Key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ':';
      out += nlohmann::json(p.Value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out += '}';
    return detail::HtmlSafe(out);
  }

  // Pairs already held stay; a repeated key keeps its first place and takes
  // the last value. Text after the closing brace is not looked at.
  Status UnmarshalJSON(std::string_view text) {
    std::size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos) return Fail("unexpected end of JSON input");
    if (text[i] != '{') return Fail("expect JSON object open with '{'");
    nlohmann::ordered_json j;
    try {
      std::istringstream in{std::string(text.substr(i))};
      in >> j;
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    if (!j.is_object()) return Fail("expect JSON object close with '}'");
    for (auto it = j.begin(); it != j.end(); ++it) {
      try {
        K key = nlohmann::json(it.key()).get<K>();
        Set(key, nlohmann::json(it.value()).get<V>());
      } catch (const std::exception& e) {
        return Fail(e.what());
      }
    }
    return Ok();
  }

  YAML::Node MarshalYAML() const {
    YAML::Node n(YAML::NodeType::Map);
    for (const auto& p : list_) n.force_insert(detail::AnyToYaml(p.Key), detail::AnyToYaml(p.Value));
    return n;
  }

  Status UnmarshalYAML(const YAML::Node& node) {
    if (!node.IsMap()) {
      return Failf("pipeline must contain YAML mapping, has {}", detail::YamlKindNumber(node));
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      try {
        if constexpr (std::is_same_v<V, nlohmann::json>) {
          Set(it->first.template as<K>(), detail::FromYaml(it->second));
        } else {
          Set(it->first.template as<K>(), it->second.template as<V>());
        }
      } catch (const std::exception& e) {
        return Fail(e.what());
      }
    }
    return Ok();
  }

 private:
  void CopyFrom(const OrderedMap& o) {
    for (const auto& p : o.list_) Set(p.Key, p.Value);
  }

  std::unordered_map<K, typename std::list<PairT>::iterator> pairs_;
  std::list<PairT> list_;
};

}  // namespace bk::orderedmap
