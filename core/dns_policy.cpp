/*
 * Rewrites DNS policies that map domain patterns to nameserver values. One function turns the
 * patterns into exact entries for a list of domains, taking the best-scoring pattern for each; the
 * other folds hosts of one registrable domain with equal values into a single "+." entry. Both
 * walk the keys in sorted order, so the key order of the input does not affect the result, and
 * both build a new policy and leave the input as it is.
 */
#include "core/dns_policy.h"

#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace bk::core {

namespace {

// The unsigned char conversions are needed because the cctype functions are undefined for negative
// values, which the bytes of non-ASCII text can have.
std::string trimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::vector<std::string> sortedKeys(const Policy& p) {
  std::vector<std::string> keys;
  // A policy that is not an object, such as null, has no keys, and both callers then return an
  // empty object.
  if (!p.is_object()) return keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Empty labels are kept, so "a..b" gives three. The views point into s and must not outlive it.
std::vector<std::string_view> splitLabels(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int dots(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '.')); }

}  // namespace

// Objects that differ only in key order get the same text; the order within arrays still counts.
std::string canonicalJSON(const nlohmann::ordered_json& value) {
  // nlohmann::json keeps object keys in a sorted map.
  nlohmann::json sorted = nlohmann::json::parse(value.dump(), nullptr, false);
  if (sorted.is_discarded()) return defaultText(value);
  return sorted.dump();
}

std::string defaultText(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The higher score is the closer match, and -1 means none. For a.b.c the patterns "+.b.c" and
// "*.b.c" have two dots and score 104 and 105, while "+.a.b.c" has three and scores 106: one more
// dot outweighs the extra point of a star. An exact name scores 1000.
int domainPatternScore(std::string_view pattern, std::string_view domain) {
  if (pattern == domain) return 1000;
  int d = dots(pattern);
  if (pattern.starts_with("+.")) {
    std::string_view rest = pattern.substr(2);
    // The character before the suffix must be a dot; otherwise "+.b.c" would also match "xb.c".
    if (domain == rest || (domain.size() > rest.size() && domain.ends_with(rest) &&
                           domain[domain.size() - rest.size() - 1] == '.')) {
      return 100 + 2 * d;
    }
    return -1;
  }
  if (pattern.starts_with(".")) return domain.ends_with(pattern) ? 100 + 2 * d : -1;
  if (pattern.find('*') != std::string_view::npos) {
    auto pl = splitLabels(pattern), dl = splitLabels(domain);
    // A star stands for exactly one label: "*.c" matches "b.c" but not "a.b.c".
    if (pl.size() != dl.size()) return -1;
    for (std::size_t i = 0; i < pl.size(); ++i) {
      if (pl[i] != "*" && pl[i] != dl[i]) return -1;
    }
    return 101 + 2 * d;
  }
  return -1;
}

Policy expandNameserverPolicy(const Policy& policy, const std::vector<std::string>& serverDomains) {
  Policy out = Policy::object();
  // Points at the values inside policy, which must stay unchanged while the rules are in use.
  std::vector<std::pair<std::string, const nlohmann::ordered_json*>> rules;
  for (const auto& key : sortedKeys(policy)) {
    const auto& value = policy.at(key);
    std::size_t start = 0;
    // A key may hold several patterns: "A, b" gives "a" and "b". Empty parts, as after a trailing
    // comma, are dropped.
    while (start <= key.size()) {
      auto comma = key.find(',', start);
      std::string part = trimLower(std::string_view(key).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!part.empty()) {
        // A part with a colon is not scored as a domain pattern but goes to the result under its
        // own name.
        if (part.find(':') != std::string::npos) {
          out[part] = value;
        } else {
          rules.emplace_back(part, &value);
        }
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& domain : serverDomains) {
    int best = -1;
    const nlohmann::ordered_json* value = nullptr;
    for (const auto& [pattern, v] : rules) {
      int s = domainPatternScore(pattern, domain);
      // On equal scores the earlier rule in sorted order stays. A score of -1 never wins, so a
      // domain without a match gets no entry.
      if (s > best) {
        best = s;
        value = v;
      }
    }
    if (value) out[domain] = *value;
  }
  return out;
}

// The order of servers in a list does not count: ["b","a"] and ["a","b"] share a key. A lone
// string and a list of one have different keys.
std::string dnsValueKey(const nlohmann::ordered_json& value) {
  if (!value.is_array()) return canonicalJSON(value);
  std::vector<std::string> texts;
  for (const auto& e : value) texts.push_back(defaultText(e));
  std::sort(texts.begin(), texts.end());
  return canonicalJSON(nlohmann::ordered_json(texts));
}

Policy simplifyDomainPolicy(const Policy& policy) {
  struct Entry {
    std::string domain;
    const nlohmann::ordered_json* value;
    std::string key;
  };
  Policy out = Policy::object();
  std::map<std::string, std::vector<Entry>> groups;
  // The map sorts by parent, so this list keeps the order in which the parents were first met.
  std::vector<std::string> order;
  for (const auto& key : sortedKeys(policy)) {
    const auto& value = policy.at(key);
    bool pattern = key.starts_with("+.") || key.starts_with(".") || key.find('*') != std::string::npos ||
                   key.find(':') != std::string::npos;
    // Fold under the registrable domain, so that hosts under a multi-label
    // public suffix (example.co.uk) never fold into the suffix itself.
    const char* reg = pattern || dots(key) < 2 ? nullptr : psl_registrable_domain(psl_builtin(), key.c_str());
    // Copied unchanged: patterns, names with fewer than two dots, names without a registrable
    // domain, and the registrable domain itself.
    if (!reg || key == reg) {
      out[key] = value;
      continue;
    }
    std::string parent = reg;
    auto [it, fresh] = groups.try_emplace(parent);
    if (fresh) order.push_back(parent);
    it->second.push_back({key, &value, dnsValueKey(value)});
  }
  for (const auto& parent : order) {
    const auto& entries = groups[parent];
    bool same = std::all_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == entries[0].key; });
    std::string wild = "+." + parent;
    // Hosts a.example.com and b.example.com with equal keys become "+.example.com", which also
    // covers hosts that were not listed. A single host stays exact, and an existing wildcard is
    // not overwritten.
    if (entries.size() >= 2 && same && !out.contains(wild) && !policy.contains(wild)) {
      // The first host's value stands for all, so its order of servers is the one kept.
      out[wild] = *entries[0].value;
    } else {
      for (const auto& e : entries) out[e.domain] = *e.value;
    }
  }
  return out;
}

}  // namespace bk::core
