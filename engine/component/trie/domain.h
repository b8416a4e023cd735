// Domain patterns: the one check every pattern passes, and a label trie
// mapping patterns with wildcards to values.
//
//   a.example.com    exactly this name
//   *.example.com    "*" matches exactly one label, in any position
//   .example.com     every name below example.com, not example.com itself
//   +.example.com    example.com and every name below it
#pragma once

#include "engine/common/errors/error.h"
#include "engine/component/trie/node.h"

#include <string>
#include <string_view>
#include <vector>

namespace bk::component::trie {

// The shared "invalid domain" error that every domain error wraps.
const Error& ErrInvalidDomain();

// The labels of a pattern, lower-cased, first label first.
Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

template <class T>
class DomainTrie {
 public:
  DomainTrie() = default;

  Status Insert(std::string_view domain, T value) {
    BK_TRY(auto labels, ValidAndSplitDomain(domain));
    if (labels.front() == "+") {
      std::vector<std::string> bare(labels.begin() + 1, labels.end());
      InsertLabels(bare, value);
      labels.front().clear();
    }
    InsertLabels(labels, std::move(value));
    return Ok();
  }

  // The node holding the value for name, or nullptr.
  const Node<T>* Search(std::string_view domain) const {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels || labels->front().empty()) return nullptr;
    const Node<T>* n = SearchFrom(&root_, *labels, labels->size());
    return (n != nullptr && n->inited) ? n : nullptr;
  }

  // Compacts the trie; call once after the last insert.
  void Optimize() { root_.optimize(); }

  const Node<T>& root() const { return root_; }

 private:
  void InsertLabels(const std::vector<std::string>& labels, T value) {
    Node<T>* n = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->getOrNewChild(*it);
    n->inited = true;
    n->data = std::move(value);
  }

  // left: number of labels still to match (labels[0..left)).
  static const Node<T>* SearchFrom(const Node<T>* n, const std::vector<std::string>& labels, std::size_t left) {
    if (left == 0) return n;
    const std::string& last = labels[left - 1];
    if (const Node<T>* c = n->getChild(last)) {
      const Node<T>* r = SearchFrom(c, labels, left - 1);
      if (r != nullptr && r->inited) return r;
    }
    if (const Node<T>* c = n->getChild("*")) {
      const Node<T>* r = SearchFrom(c, labels, left - 1);
      if (r != nullptr && r->inited) return r;
    }
    return n->getChild("");
  }

  Node<T> root_;
};

}  // namespace bk::component::trie
