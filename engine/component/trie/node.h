// One node of the domain trie. Most nodes have one child, kept in the
// single-child fields; a map exists only at branching nodes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace bk::component::trie {

// Lets the child maps be searched with a string_view, without a copy.
struct LabelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class T>
struct Node {
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, LabelHash, std::equal_to<>>;
  std::unique_ptr<ChildMap> childMap;
  std::unique_ptr<Node> childNode;
  std::string childStr;
  bool inited = false;
  T data{};

  const Node* getChild(std::string_view label) const {
    if (childMap) {
      auto it = childMap->find(label);
      return it == childMap->end() ? nullptr : it->second.get();
    }
    if (childNode && childStr == label) return childNode.get();
    return nullptr;
  }

  Node* getOrNewChild(const std::string& label) {
    if (auto* c = const_cast<Node*>(getChild(label))) return c;
    auto fresh = std::make_unique<Node>();
    Node* raw = fresh.get();
    if (childMap) {
      childMap->emplace(label, std::move(fresh));
    } else if (!childNode) {
      childStr = label;
      childNode = std::move(fresh);
    } else {
      childMap = std::make_unique<ChildMap>();
      childMap->emplace(std::move(childStr), std::move(childNode));
      childMap->emplace(label, std::move(fresh));
      childStr.clear();
      childNode.reset();
    }
    return raw;
  }

  // Sizes every label and map exactly; called once after the last insert.
  void optimize() {
    if (!childStr.empty()) childStr.shrink_to_fit();
    if (childNode) childNode->optimize();
    if (!childMap) return;
    if (childMap->empty()) {
      childMap.reset();
      return;
    }
    if (childMap->size() == 1) {
      auto it = childMap->begin();
      childStr = it->first;
      childNode = std::move(it->second);
      childMap.reset();
      optimize();
      return;
    }
    auto fresh = std::make_unique<ChildMap>();
    fresh->reserve(childMap->size());
    for (auto& [k, v] : *childMap) {
      if (!v) continue;
      std::string key(k);
      key.shrink_to_fit();
      v->optimize();
      fresh->emplace(std::move(key), std::move(v));
    }
    childMap = std::move(fresh);
  }
};

}  // namespace bk::component::trie
