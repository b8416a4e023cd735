/*
 * Merges several JSON profiles into one and stores the result as YAML. An action is decoded, its
 * member files are read and normalised, mergeProfileConfigs combines them in member order, and the
 * text is then marshalled and committed. Where members disagree, the earlier one wins. Each member
 * gets its own rename and drop tables, which carry the naming decisions made for its proxies into
 * its dialer-proxy fields and group lists. An unreadable member fails the whole merge, while a
 * proxy the engine cannot build is dropped and counted.
 */
#include "core/merge.h"

#include "core/dispatcher.h"
#include "core/dns_policy.h"
#include "core/guard.h"
#include "core/profile_import.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/addr.h"
#include "engine/common/structure/value.h"
#include "engine/common/text/json_writer.h"
#include "engine/config/proxies.h"
#include "engine/log/log.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace bk::core {

namespace asio = boost::asio;

namespace {

// Compared with the upper-cased name in allocateProxyName, so any casing is caught: a proxy called
// "direct" becomes "direct-2".
constexpr const char* kReserved[] = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"};
// Left out when the first member's settings are copied, because the merge builds these itself. One
// that ends up without content is therefore absent from the output, except "proxies", which is
// written even when empty.
constexpr const char* kMergedKeys[] = {"proxies", "proxy-groups", "rule-providers", "dns", "hosts"};
const std::vector<std::string> kNestedOrder{"name", "type", "server", "port"};

// The casts matter for UTF-8 names: isspace is undefined for a negative char.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A missing key, a non-string value and a non-object all give "", so callers treat a numeric name
// like no name at all.
std::string textOf(const JsonValue& m, const char* key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Converts recursively into the engine's value type and keeps the key order. Null and the kinds
// without a case of their own become a default Value.
structure::Value toValue(const JsonValue& j) {
  switch (j.type()) {
    case JsonValue::value_t::boolean: return structure::Value(j.get<bool>());
    case JsonValue::value_t::number_integer: return structure::Value(j.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned: return structure::Value(j.get<std::uint64_t>());
    case JsonValue::value_t::number_float: return structure::Value(j.get<double>());
    case JsonValue::value_t::string: return structure::Value(j.get<std::string>());
    case JsonValue::value_t::array: {
      structure::Value::List l;
      for (const auto& e : j) l.push_back(toValue(e));
      return structure::Value(std::move(l));
    }
    case JsonValue::value_t::object: {
      structure::Value::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.push_back({structure::Value(it.key()), toValue(it.value())});
      return structure::Value(std::move(m));
    }
    default: return structure::Value();
  }
}

// Whether the engine can build the outbound; built ones are closed again.
bool buildable(const JsonValue& proxy) {
  auto builders = config::GetProxyBuilders();
  // Without a registered parser every proxy counts as unbuildable, so the proxy builders have to
  // be registered before a merge runs.
  if (!builders.parse_proxy) return false;
  try {
    auto r = builders.parse_proxy(toValue(proxy));
    if (!r) return false;
    // A result that tests false has nothing to close, yet still counts as buildable.
    if (*r) (void)(*r)->Close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives 32 lower-case digits for the 16 digest bytes, high half of each byte first.
std::string md5Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// The string "123" gets double quotes because it would read back as a number. An empty string is
// quoted too, since a blank plain scalar reads as null.
void emitScalarText(YAML::Emitter& out, const std::string& s) {
  // A text that would read back as another kind is quoted.
  if (!s.empty() && structure::ResolvePlainScalar(s).kind() == structure::Value::Kind::kString) {
    out << s;
  } else {
    out << YAML::DoubleQuoted << s;
  }
}

// The preferred order holds for this mapping alone; everything nested below it switches to
// kNestedOrder.
void emitNode(YAML::Emitter& out, const JsonValue& v, const std::vector<std::string>& preferred) {
  switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded: out << YAML::Null; break;
    case JsonValue::value_t::boolean: out << (v.get<bool>() ? "true" : "false"); break;
    case JsonValue::value_t::number_integer: out << v.get<std::int64_t>(); break;
    case JsonValue::value_t::number_unsigned: out << v.get<std::uint64_t>(); break;
    case JsonValue::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out << ".nan";
      } else if (std::isinf(d)) {
        out << (d > 0 ? ".inf" : "-.inf");
      } else {
        std::string t = fmt::format("{}", d);
        // A float printed as "3" becomes "3.0" so that it reads back as a float. Text that already
        // has a point or an exponent, such as "1e+20", is left alone.
        if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
        out << t;
      }
      break;
    }
    case JsonValue::value_t::string: emitScalarText(out, v.get<std::string>()); break;
    case JsonValue::value_t::array:
      if (v.empty()) {
        // Block style has no notation for an empty list, so it goes out as []. Flow affects just
        // this one collection; empty mappings get the same treatment.
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      out << YAML::BeginSeq;
      for (const auto& e : v) emitNode(out, e, kNestedOrder);
      out << YAML::EndSeq;
      break;
    case JsonValue::value_t::object:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      out << YAML::BeginMap;
      for (const auto& k : orderedKeys(v, preferred)) {
        out << YAML::Key;
        // Keys take the same quoting path as values, so a key such as "123" stays a string.
        emitScalarText(out, k);
        out << YAML::Value;
        emitNode(out, v.at(k), kNestedOrder);
      }
      out << YAML::EndMap;
      break;
    case JsonValue::value_t::binary: out << YAML::Null; break;
  }
}

}  // namespace

std::string MergeReport::Json() const {
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject().Key("proxies").Int(proxies).Key("duplicates").Int(duplicates).Key("groups").Int(groups);
  w.Key("dropped").Int(dropped).EndObject();
  return out;
}

// Missing or null fields keep their defaults. A value of the wrong kind makes get throw, and the
// catch turns that into an error result. A member that is not an object, null included, fails the
// whole decode.
Result<MergeProfilesParams> decodeMergeProfilesParams(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into MergeProfilesParams");
    MergeProfilesParams p;
    if (auto it = j.find("output"); it != j.end() && !it->is_null()) p.output = it->get<std::string>();
    if (auto it = j.find("members"); it != j.end() && !it->is_null()) {
      for (const auto& m : it->get<std::vector<nlohmann::json>>()) {
        MergeMember mm;
        if (!m.is_object()) return Fail("json: cannot unmarshal " + std::string(m.type_name()) + " into MergeMember");
        if (auto f = m.find("prefix"); f != m.end() && !f->is_null()) mm.prefix = f->get<std::string>();
        if (auto f = m.find("path"); f != m.end() && !f->is_null()) mm.path = f->get<std::string>();
        p.members.push_back(std::move(mm));
      }
    }
    // Kept as raw JSON. Its mere presence decides which path commitMergedProfile takes.
    if (auto it = j.find("setup"); it != j.end() && !it->is_null()) p.setup = *it;
    return p;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Turns each unbroken run of line breaks and tabs into one space and each comma into the
// full-width comma U+FF0C, then trims. "A\r\n\tB" becomes "A B". An ordinary space ends a run, so
// "A\n \nB" keeps three spaces.
std::string sanitizeProxyName(std::string_view name) {
  std::string out;
  bool inRun = false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == '\t') {
      if (!inRun) out += ' ';
      inRun = true;
      continue;
    }
    inRun = false;
    if (c == ',') {
      out += "\xEF\xBC\x8C";
    } else {
      out += c;
    }
  }
  return trim(out);
}

// Picks a free name and records it in taken, so the same set has to be passed for all proxies of
// one merge. An empty name becomes "Proxy". The check against taken is case-sensitive, unlike the
// one for reserved names.
std::string allocateProxyName(std::string name, std::unordered_set<std::string>& taken) {
  if (name.empty()) name = "Proxy";
  std::string u = upper(name);
  bool reserved = std::any_of(std::begin(kReserved), std::end(kReserved), [&](const char* r) { return u == r; });
  std::string chosen = name;
  if (reserved || taken.count(name)) {
    // Counts up from 2 until a name is free: with "HK" and "HK-2" taken, the next "HK" becomes
    // "HK-3".
    for (int i = 2;; ++i) {
      chosen = name + "-" + std::to_string(i);
      if (!taken.count(chosen)) break;
    }
  }
  taken.insert(chosen);
  return chosen;
}

// Proxies of these types get no prefix and are left out of the proxies and duplicates counts,
// though they are merged like the rest.
bool isGeneratedProxy(const JsonValue& proxy) {
  std::string t = lower(textOf(proxy, "type"));
  return t == "direct" || t == "reject" || t == "rematch";
}

// Keeps the list order and skips nulls. Renames are looked up first, so a name that is in both
// tables resolves to the surviving proxy. Names in neither table, such as "DIRECT" or another
// group, pass through unchanged.
std::vector<std::string> remapReferences(const JsonValue& list,
                                         const std::unordered_map<std::string, std::string>& renames,
                                         const std::unordered_set<std::string>& dropped) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_null()) continue;
    std::string t = defaultText(e);
    if (auto it = renames.find(t); it != renames.end()) {
      out.push_back(it->second);
    } else if (!dropped.count(t)) {
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Keeps the first occurrence of each name, current members first: [A, B] with [B, C, C] gives A,
// B, C. A current value that is not an array counts as empty.
std::vector<std::string> unionReferences(const JsonValue& current, const std::vector<std::string>& more) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string t) {
    if (seen.insert(t).second) out.push_back(std::move(t));
  };
  if (current.is_array()) {
    for (const auto& e : current) add(defaultText(e));
  }
  for (const auto& t : more) add(t);
  return out;
}

// Leaves the name out, so one proxy listed under two names hashes alike. The copy is needed
// because the caller still uses the original with its name.
std::string proxyFingerprint(const JsonValue& proxy) {
  JsonValue copy = proxy;
  if (copy.is_object()) copy.erase("name");
  return md5Hex(canonicalJSON(copy));
}

// Takes the longest list as the base and inserts names missing from it beside a neighbour from
// their own list. With [A, B, C] and [A, X, C], X lands right after A, giving A, X, B, C.
std::vector<std::string> restoreGroupOrder(const std::vector<std::vector<std::string>>& orders) {
  std::vector<const std::vector<std::string>*> lists;
  for (const auto& o : orders) {
    if (!o.empty()) lists.push_back(&o);
  }
  if (lists.empty()) return {};
  // The stable sort lets the earlier member provide the base when two lists are equally long.
  std::stable_sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
  std::vector<std::string> result = *lists[0];
  std::unordered_set<std::string> seen(result.begin(), result.end());
  for (std::size_t li = 1; li < lists.size(); ++li) {
    const auto& own = *lists[li];
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (seen.count(own[i])) continue;
      seen.insert(own[i]);
      auto posOf = [&](const std::string& n) { return std::find(result.begin(), result.end(), n); };
      std::optional<std::size_t> at;
      // Every name before i is already in result, so the search succeeds at own[i - 1] and just a
      // list's first name reaches the forward search. Testing before the decrement keeps the
      // unsigned index from wrapping at zero.
      for (std::size_t b = i; b-- > 0;) {
        if (auto it = posOf(own[b]); it != result.end()) {
          at = static_cast<std::size_t>(it - result.begin()) + 1;
          break;
        }
      }
      // The first name goes in front of its nearest successor already placed: [Y, C] over [A, B,
      // C] gives A, B, Y, C. If there is none it goes to the end, and the next name follows it
      // there.
      if (!at) {
        for (std::size_t a = i + 1; a < own.size(); ++a) {
          if (auto it = posOf(own[a]); it != result.end()) {
            at = static_cast<std::size_t>(it - result.begin());
            break;
          }
        }
      }
      result.insert(result.begin() + static_cast<std::ptrdiff_t>(at.value_or(result.size())), own[i]);
    }
  }
  return result;
}

// Preferred keys that exist come first, each once, and the rest follow sorted by bytes. With
// kNestedOrder, the keys port, cipher, name come out as name, port, cipher.
std::vector<std::string> orderedKeys(const JsonValue& mapping, const std::vector<std::string>& preferred) {
  std::vector<std::string> out;
  std::unordered_set<std::string> used;
  for (const auto& p : preferred) {
    if (mapping.contains(p) && used.insert(p).second) out.push_back(p);
  }
  std::vector<std::string> rest;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (!used.count(it.key())) rest.push_back(it.key());
  }
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Result<std::string> marshalOrderedYaml(const JsonValue& value, const std::vector<std::string>& topOrder) {
  try {
    YAML::Emitter out;
    out.SetIndent(2);
    out.SetNullFormat(YAML::LowerNull);
    out.SetSeqFormat(YAML::Block);
    emitNode(out, value, topOrder);
    // yaml-cpp records emitter errors in its state instead of throwing them, so the text may be
    // taken only after this check.
    if (!out.good()) return Fail(out.GetLastError());
    std::string s = out.c_str();
    s += '\n';
    return s;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Accepts whatever is not empty and does not parse as an IP address; domain syntax is not checked.
// Brackets are stripped first so that "[::1]" is recognised as an address.
bool isDomainName(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return !net::IpAddr::Parse(s);
}

void normalizeJsonNumbers(JsonValue& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Turns 443.0 into 443, which the YAML then shows without a decimal point; 1.5 stays as it is.
    // The finite and range tests come before the cast because converting an out-of-range double is
    // undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) v = static_cast<std::int64_t>(d);
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) normalizeJsonNumbers(e);
  }
}

// Has no failure result: unbuildable proxies are counted in the report, and clashing DNS policy or
// hosts entries are logged as one total.
MergeResult mergeProfileConfigs(const std::vector<MergeInput>& inputs) {
  MergeResult res;
  // Group names of all members are reserved before any proxy is named, because group lists refer
  // to proxies and groups alike by name and groups keep theirs. A group "Auto" in the second
  // member turns an unprefixed proxy "Auto" in the first into "Auto-2".
  std::unordered_set<std::string> taken;
  for (const auto& in : inputs) {
    auto it = in.config.find("proxy-groups");
    if (it == in.config.end() || !it->is_array()) continue;
    for (const auto& g : *it) {
      std::string n = textOf(g, "name");
      if (!n.empty()) taken.insert(n);
    }
  }
  // Maps a fingerprint to the final name of the proxy that was kept. It spans all members, so a
  // repeat in a later profile resolves to the earlier proxy.
  std::unordered_map<std::string, std::string> fingerprints;
  JsonValue proxies = JsonValue::array();
  std::map<std::string, JsonValue> groups;
  std::vector<std::vector<std::string>> groupOrders;
  JsonValue providers = JsonValue::object();
  JsonValue hosts = JsonValue::object();
  Policy policy = Policy::object();
  std::optional<JsonValue> dns;
  JsonValue fakeIpFilter = JsonValue::array();
  std::unordered_set<std::string> filterSeen;
  int conflicts = 0;

  for (const auto& in : inputs) {
    const JsonValue& cfg = in.config;
    // These start afresh for each member, because the same name can stand for different proxies in
    // different profiles.
    std::unordered_map<std::string, std::string> renames;
    std::unordered_set<std::string> dropped;
    std::vector<std::string> serverDomains;
    std::vector<JsonValue> kept;

    if (auto it = cfg.find("proxies"); it != cfg.end() && it->is_array()) {
      for (const auto& proxy : *it) {
        if (!proxy.is_object()) continue;
        std::string trimmed = trim(textOf(proxy, "name"));
        // Checked before naming and fingerprinting, so a dropped proxy neither uses up a name nor
        // hides a later one.
        if (!buildable(proxy)) {
          if (!trimmed.empty()) dropped.insert(trimmed);
          ++res.report.dropped;
          continue;
        }
        // Collected before the duplicate check, so this member's DNS policy is still expanded for
        // a server whose proxy an earlier member already supplied.
        if (auto s = proxy.find("server"); s != proxy.end() && s->is_string() && isDomainName(s->get<std::string>())) {
          serverDomains.push_back(lower(s->get<std::string>()));
        }
        std::string fp = proxyFingerprint(proxy);
        bool generated = isGeneratedProxy(proxy);
        if (auto f = fingerprints.find(fp); f != fingerprints.end()) {
          // References to the duplicate now lead to the proxy that was kept.
          if (!trimmed.empty()) renames[trimmed] = f->second;
          if (!generated) ++res.report.duplicates;
          continue;
        }
        // With prefix "Work", "HK 01" becomes "[ Work ] - HK 01". An unnamed proxy gets no prefix
        // and falls back to "Proxy".
        std::string name = !in.prefix.empty() && !trimmed.empty() && !generated
                               ? "[ " + in.prefix + " ] - " + trimmed
                               : trimmed;
        // Sanitising has to come first, since it can make two different names equal and the
        // uniqueness check must see the final text.
        name = allocateProxyName(sanitizeProxyName(name), taken);
        fingerprints[fp] = name;
        if (!trimmed.empty()) renames[trimmed] = name;
        JsonValue copy = proxy;
        copy["name"] = name;
        kept.push_back(std::move(copy));
      }
    }
    // Runs after the whole proxy list has been named, because dialer-proxy may point to a proxy
    // further down. A reference to a dropped proxy is removed; one that is in neither table, such
    // as a group name, stays.
    for (auto& copy : kept) {
      if (auto d = copy.find("dialer-proxy"); d != copy.end() && d->is_string()) {
        std::string via = d->get<std::string>();
        if (auto r = renames.find(via); r != renames.end()) {
          *d = r->second;
        } else if (dropped.count(via)) {
          copy.erase("dialer-proxy");
        }
      }
      if (!isGeneratedProxy(copy)) ++res.report.proxies;
      proxies.push_back(std::move(copy));
    }

    std::vector<std::string> order;
    std::unordered_set<std::string> inOrder;
    if (auto it = cfg.find("proxy-groups"); it != cfg.end() && it->is_array()) {
      for (const auto& g : *it) {
        if (!g.is_object()) continue;
        std::string name = textOf(g, "name");
        if (name.empty()) continue;
        if (inOrder.insert(name).second) order.push_back(name);
        // A group without "proxies" passes null here and gets an empty list back.
        auto members = remapReferences(g.contains("proxies") ? g.at("proxies") : JsonValue(), renames, dropped);
        auto found = groups.find(name);
        // The first definition of a group supplies its type and other settings; later ones add
        // members and nothing else.
        if (found == groups.end()) {
          JsonValue copy = g;
          if (g.contains("proxies")) copy["proxies"] = members;
          groups.emplace(name, std::move(copy));
        } else if (!members.empty()) {
          JsonValue& stored = found->second;
          // Reached with at least one member, so a later definition that lost all its proxies
          // leaves the stored group untouched.
          stored["proxies"] = unionReferences(stored.contains("proxies") ? stored.at("proxies") : JsonValue(), members);
        }
      }
    }
    groupOrders.push_back(std::move(order));

    if (auto it = cfg.find("rule-providers"); it != cfg.end() && it->is_object()) {
      for (auto p = it->begin(); p != it->end(); ++p) {
        // The earlier provider wins by name without a comparison, so a differing one is not
        // counted as a conflict.
        if (!providers.contains(p.key())) providers[p.key()] = p.value();
      }
    }

    if (auto it = cfg.find("dns"); it != cfg.end() && it->is_object()) {
      // The first member that has a DNS section provides the base, even if that is not the first
      // member. Its policy and filter are replaced after the loop.
      if (!dns) dns = *it;
      if (auto pol = it->find("proxy-server-nameserver-policy"); pol != it->end() && pol->is_object()) {
        Policy expanded = expandNameserverPolicy(*pol, serverDomains);
        std::vector<std::string> keys;
        for (auto e = expanded.begin(); e != expanded.end(); ++e) keys.push_back(e.key());
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys) {
          // An identical repeat is not a conflict; a differing one is counted and the earlier
          // value stays.
          if (!policy.contains(k)) {
            policy[k] = expanded.at(k);
          } else if (canonicalJSON(policy.at(k)) != canonicalJSON(expanded.at(k))) {
            ++conflicts;
          }
        }
      }
      if (auto f = it->find("fake-ip-filter"); f != it->end() && f->is_array()) {
        for (const auto& e : *f) {
          if (filterSeen.insert(defaultText(e)).second) fakeIpFilter.push_back(e);
        }
      }
    }

    if (auto it = cfg.find("hosts"); it != cfg.end() && it->is_object()) {
      std::vector<std::string> keys;
      for (auto h = it->begin(); h != it->end(); ++h) keys.push_back(h.key());
      std::sort(keys.begin(), keys.end());
      for (const auto& k : keys) {
        const auto& v = it->at(k);
        // A null entry does not claim the host, so a later member can still define it.
        if (v.is_null()) continue;
        if (!hosts.contains(k)) {
          hosts[k] = v;
        } else if (canonicalJSON(hosts.at(k)) != canonicalJSON(v)) {
          ++conflicts;
        }
      }
    }
  }
  if (conflicts > 0) {
    log::Warnln("[Merge] {} conflicting dns policy or hosts entries, kept the earlier members", conflicts);
  }

  JsonValue out = JsonValue::object();
  if (!inputs.empty() && inputs[0].config.is_object()) {
    for (auto it = inputs[0].config.begin(); it != inputs[0].config.end(); ++it) {
      bool merged = std::any_of(std::begin(kMergedKeys), std::end(kMergedKeys), [&](const char* k) { return it.key() == k; });
      if (!merged) out[it.key()] = it.value();
    }
  }
  out["proxies"] = std::move(proxies);
  auto order = restoreGroupOrder(groupOrders);
  if (!order.empty()) {
    JsonValue list = JsonValue::array();
    // The lookup cannot fail: each name in an order list was stored in groups in the same loop
    // step.
    for (const auto& n : order) list.push_back(groups.at(n));
    out["proxy-groups"] = std::move(list);
  }
  if (!providers.empty()) out["rule-providers"] = std::move(providers);
  if (dns) {
    Policy simplified = simplifyDomainPolicy(policy);
    // The base still carries its own member's unmerged policy, so an empty result has to erase
    // that key rather than skip it.
    if (simplified.empty()) {
      dns->erase("proxy-server-nameserver-policy");
    } else {
      (*dns)["proxy-server-nameserver-policy"] = std::move(simplified);
    }
    if (!fakeIpFilter.empty()) (*dns)["fake-ip-filter"] = std::move(fakeIpFilter);
    out["dns"] = std::move(*dns);
  }
  if (!hosts.empty()) out["hosts"] = std::move(hosts);
  res.config = std::move(out);
  res.report.groups = static_cast<int>(order.size());
  return res;
}

// Returns an empty string on success and the reason otherwise.
asio::awaitable<std::string> commitMergedProfile(std::string yaml, const MergeProfilesParams& p) {
  // An unchanged output ends here as a success, without being validated or written again.
  if (auto cur = readFile(p.output); cur && *cur == yaml) co_return std::string();
  // With setup given, the import takes over both checking and storing; without it, the text is
  // validated here and written only if that reports nothing.
  if (p.setup) co_return co_await importValidatedProfile(std::move(yaml), p.output, *p.setup);
  std::string v = co_await validateProfileContent(yaml, "");
  if (!v.empty()) co_return v;
  co_return writeProfile(p.output, yaml);
}

asio::awaitable<Result<std::string>> handleMergeProfiles(MergeProfilesParams p) {
  if (p.members.empty()) co_return Fail("no profiles to merge");
  std::vector<MergeInput> inputs;
  std::vector<std::string> topOrder;
  std::size_t inputProxies = 0;
  for (std::size_t i = 0; i < p.members.size(); ++i) {
    auto bytes = readFile(p.members[i].path);
    if (!bytes) co_return std::unexpected(bytes.error());
    JsonValue cfg;
    try {
      cfg = JsonValue::parse(*bytes);
    } catch (const std::exception& e) {
      co_return Fail(e.what());
    }
    if (!cfg.is_object()) co_return Fail("json: cannot unmarshal " + std::string(cfg.type_name()) + " into a profile");
    normalizeJsonNumbers(cfg);
    if (i == 0) {
      // The first profile's key order becomes the order of the YAML. Top-level keys that come from
      // other members alone follow it, sorted.
      for (auto it = cfg.begin(); it != cfg.end(); ++it) topOrder.push_back(it.key());
    }
    if (auto it = cfg.find("proxies"); it != cfg.end() && it->is_array()) {
      // Counts objects only, matching the entries the merge considers.
      inputProxies += static_cast<std::size_t>(std::count_if(it->begin(), it->end(), [](const JsonValue& e) { return e.is_object(); }));
    }
    inputs.push_back({std::move(cfg), p.members[i].prefix});
  }
  MergeResult merged = mergeProfileConfigs(inputs);
  if (merged.report.dropped > 0) {
    log::Warnln("[Merge] dropped {} unparseable proxies instead of failing the merge", merged.report.dropped);
  }
  const auto& list = merged.config["proxies"];
  bool anyMapping = std::any_of(list.begin(), list.end(), [](const JsonValue& e) { return e.is_object(); });
  // Profiles that list no proxies may still merge. If there were some and none survived, the merge
  // stops here, before the existing output is touched.
  if (inputProxies > 0 && !anyMapping) {
    co_return Fail(fmt::format("merge produced no usable proxies: all {} input proxies were dropped as unparseable",
                               inputProxies));
  }
  BK_CO_TRY(auto yaml, marshalOrderedYaml(merged.config, topOrder));
  std::string committed = co_await commitMergedProfile(std::move(yaml), p);
  if (!committed.empty()) co_return Fail(committed);
  co_return merged.report.Json();
}

namespace {

// Takes the call by value so that the coroutine owns it: the handler that spawned it has returned
// by the time the answer is sent.
asio::awaitable<void> runMerge(Call call) {
  auto p = decodeMergeProfilesParams(call.text());
  if (!p) {
    call.answer(p.error(), -1);
    co_return;
  }
  auto r = co_await handleMergeProfiles(std::move(*p));
  if (!r) {
    call.answer(r.error(), -1);
  } else {
    call.answer(std::move(*r));
  }
}

}  // namespace

void installMergeHandlers() {
  registerHandler("mergeProfiles", [](const Call& c) -> asio::awaitable<void> {
    // readFile and the parsing run without suspending, so the merge goes to the blocking executor.
    // The handler finishes as soon as it is spawned, and runMerge sends the answer later.
    async::Spawn(async::Runtime::Default().Blocking().get_executor(), runMerge(c));
    co_return;
  });
}

}  // namespace bk::core
