/*
 * Turns the proxy providers of a profile into ordinary proxies. expandProxyProviders decodes each
 * definition and passes it to loadProviderProxies, which takes an inline payload directly or
 * obtains bytes through readProviderContent and parses them. Both routes end in
 * filterProviderProxies, which selects, orders and overrides the entries. The results are then
 * renamed where needed and appended to the profile. The set of taken names is shared across the
 * providers of one run, so the order in which they are handled decides who gets a numeric suffix.
 */
#include "core/provider_expand.h"

#include "core/config/route_exclude.h"
#include "core/guard.h"
#include "core/lifecycle.h"
#include "core/profile_import.h"
#include "engine/adapter/provider/override/override_schema.h"
#include "engine/common/convert/converter.h"
#include "engine/common/structure/structure.h"
#include "engine/component/age/age.h"
#include "engine/component/http/http.h"
#include "engine/constant/context.h"
#include "engine/constant/path.h"
#include "engine/rules/common/regexp.h"

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_set>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::core {

namespace asio = boost::asio;
using structure::Value;

// The "override" key is not in this table: decodeExpandProvider copies it undecoded, and
// filterProviderProxies decodes it with its own schema.
BK_STRUCTURE(expandProviderSchema, BK_FIELD(type, R"(provider:"type,omitempty")"),
             BK_FIELD(path, R"(provider:"path,omitempty")"), BK_FIELD(url, R"(provider:"url,omitempty")"),
             BK_FIELD(proxy, R"(provider:"proxy,omitempty")"), BK_FIELD(filter, R"(provider:"filter,omitempty")"),
             BK_FIELD(excludeFilter, R"(provider:"exclude-filter,omitempty")"),
             BK_FIELD(excludeType, R"(provider:"exclude-type,omitempty")"),
             BK_FIELD(dialerProxy, R"(provider:"dialer-proxy,omitempty")"),
             BK_FIELD(sizeLimit, R"(provider:"size-limit,omitempty")"),
             BK_FIELD(interval, R"(provider:"interval,omitempty")"),
             BK_FIELD(payload, R"(provider:"payload,omitempty")"),
             BK_FIELD(ageSecretKey, R"(provider:"age-secret-key,omitempty")"),
             BK_FIELD(header, R"(provider:"header,omitempty")"));

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(20);

// Gives an empty string when m is not a map, the key is absent or the value is not a string, so
// callers treat all three as "no name".
std::string textOf(const Value& m, std::string_view key) {
  const Value* v = m.IsMap() ? m.Find(key) : nullptr;
  return v && v->IsString() ? v->AsString() : std::string();
}

// Keeps empty parts: "a||b" gives "a", "" and "b". Empty input gives one empty part, which
// filterProviderProxies relies on to make one pass when there is no filter.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// The casts to unsigned char are needed because tolower is undefined for negative values, which
// bytes above 127 can be where char is signed.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Keeps the order of the patterns, which later decides the order of the proxies. The first pattern
// that does not compile ends the call with its error.
Result<std::vector<rules::common::RegexpPtr>> compileAll(const std::vector<std::string>& parts) {
  std::vector<rules::common::RegexpPtr> out;
  for (const auto& p : parts) {
    BK_TRY(auto re, rules::common::Regexp::Compile(p, false));
    out.push_back(std::move(re));
  }
  return out;
}

}  // namespace

Result<expandProviderSchema> decodeExpandProvider(const Value& mapping) {
  static const structure::Decoder d({.Tag = "provider", .Weak = true, .Normalizer = nullptr});
  expandProviderSchema s;
  BK_CHECK(d.Decode(mapping, &s));
  if (const Value* ov = mapping.IsMap() ? mapping.Find("override") : nullptr) s.override_ = *ov;
  return s;
}

// Tries the plain name, then suffixes from 2 upwards, and records the winner in taken so that the
// next call sees it. With "HK" and "HK 2" taken, "HK" becomes "HK 3".
std::string uniqueProxyName(const std::string& name, std::set<std::string>& taken) {
  std::string chosen = name;
  for (int i = 2; taken.count(chosen); ++i) chosen = name + " " + std::to_string(i);
  taken.insert(chosen);
  return chosen;
}

// A missing or empty file is not fresh. An interval of zero or less means a non-empty cache does
// not expire. With an interval of 60, an age of 59 seconds is fresh and 60 is not; a modification
// time in the future gives a negative age and counts as fresh.
bool providerCacheFresh(const std::string& cachePath, std::int64_t intervalSeconds) {
  struct stat st {};
  if (::stat(cachePath.c_str(), &st) != 0 || st.st_size == 0) return false;
  if (intervalSeconds <= 0) return true;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return DefaultClock().Now() - mtime < std::chrono::seconds(intervalSeconds);
}

// Best effort: no failure is reported, since the caller already holds the content. The bytes go to
// a sibling ".tmp" file that is renamed into place, so a reader does not meet a half-written
// cache.
void writeProviderCache(const std::string& cachePath, std::string_view bytes) {
  auto slash = cachePath.rfind('/');
  // The slash > 0 test skips directory creation for a file directly under the root, whose parent
  // would come out as an empty string.
  if (slash != std::string::npos && slash > 0 && !makeOutputDirs(cachePath.substr(0, slash), 0755)) return;
  std::string tmp = cachePath + ".tmp";
  (void)removeOutput(tmp);  // a new file each time: a privileged core never writes over one
  auto fd = openOutputFile(tmp, 0644);
  if (!fd) return;
  bool ok = true;
  // A write may take fewer bytes than offered, so the loop continues with the remainder. An
  // interrupted call is repeated; any other error, or a write of zero bytes, gives up.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closes the descriptor before the rename. If writing or renaming failed, the temporary file is
  // removed and the earlier cache stays as it was.
  fd = UniqueFd();
  if (!ok || !renameOutput(tmp, cachePath)) (void)removeOutput(tmp);
}

// Returns the body of a 2xx answer. Any other status fails with the status text, such as "404 Not
// Found", which then appears in the export's error.
asio::awaitable<Result<std::string>> downloadProviderContent(const expandProviderSchema& def) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDownloadTimeout);
  std::vector<http::Option> opts{http::WithSpecialProxy(def.proxy)};
  auto resp = co_await http::HttpRequest(ctx, def.url, "GET", def.header, std::nullopt, std::move(opts));
  // Called before the result is examined, so the context is released on the failure returns as
  // well.
  cancel();
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) co_return Fail(resp->Status);
  // A zero or negative size-limit means the default of 64 MiB. A longer body is cut, not refused:
  // a limit of 10 keeps the first 10 bytes.
  std::int64_t limit = def.sizeLimit > 0 ? def.sizeLimit : kDefaultProviderDownloadLimit;
  std::string body = std::move(resp->Body);
  if (static_cast<std::int64_t>(body.size()) > limit) body.resize(static_cast<std::size_t>(limit));
  co_return body;
}

// A file provider is read in place and has no cache. For the rest the order is fresh cache,
// download, then a cache of whatever age. Setting refresh skips the first step but not the last,
// so a failed refresh can still give older content.
asio::awaitable<Result<std::string>> readProviderContent(const expandProviderSchema& def, std::string providersDir,
                                                         bool refresh) {
  if (def.type == "file") {
    auto& p = constant::Path();
    std::string resolved = p.Resolve(def.path);
    // The check is made on the resolved path, the same string that is then read, so relative paths
    // are judged by where they lead.
    if (!p.IsSafePath(resolved)) co_return std::unexpected(p.ErrNotSafePath(resolved));
    // Owner-checked: a set-uid core reads only the user's own files.
    co_return readFile(resolved);
  }
  std::string cache = config::providerFilePath(providersDir, "proxies", def.url);
  if (!refresh && providerCacheFresh(cache, def.interval)) {
    // An unreadable or empty cache is no error here; control falls through to the download.
    if (auto c = readFile(cache); c && !c->empty()) co_return std::move(*c);
  }
  auto body = co_await downloadProviderContent(def);
  if (!body) {
    // Age is deliberately not looked at: old content is preferred to failing the export. If there
    // is none, the download's error is returned, not the cache's.
    if (auto c = readFile(cache); c && !c->empty()) co_return std::move(*c);
    co_return std::unexpected(body.error());
  }
  if (!providersDir.empty()) writeProviderCache(cache, *body);
  co_return std::move(*body);
}

asio::awaitable<Result<std::vector<Value>>> parseProviderContent(std::string bytes, std::string ageKey) {
  Result<std::string> plain;
  {
    // The inner block limits the lock to the decryption; parsing runs after it is released.
    auto guard = co_await ageMu().Lock();
    std::vector<std::string> keys;
    if (!ageKey.empty()) keys.push_back(ageKey);
    plain = age::DecryptBytes(bytes, keys);
  }
  if (!plain) co_return std::unexpected(Error::Wrap("decrypt config error", plain.error()));
  Error yamlErr;
  try {
    YAML::Node doc = YAML::Load(*plain);
    auto v = structure::FromYaml(doc);
    // Thrown, not returned, so that conversion failures and non-mapping documents join syntax
    // errors in the handler below and still get the share-link attempt.
    if (!v) throw YAML::Exception(YAML::Mark::null_mark(), v.error().Message());
    if (!v->IsMap() && !v->IsNull()) throw YAML::Exception(YAML::Mark::null_mark(), "cannot decode into a mapping");
    const Value* list = v->IsMap() ? v->Find("proxies") : nullptr;
    // Returns at once, without trying share links: a mapping without a list under "proxies", or an
    // empty document, is taken as YAML that lacks its content.
    if (!list || !list->IsList()) co_return Fail("file must have a `proxies` field");
    std::vector<Value> out;
    for (const auto& e : list->AsList()) {
      if (e.IsMap()) out.push_back(e);
    }
    co_return out;
  } catch (const std::exception& e) {
    yamlErr = Error(e.what());
  }
  auto converted = convert::ConvertsV2Ray(*plain);
  // Neither reading worked, so both messages are joined, YAML first, because it is unknown which
  // format was meant.
  if (!converted) co_return Fail(fmt::format("{}, {}", yamlErr.Message(), converted.error().Message()));
  co_return std::move(*converted);
}

// Patterns form the outer loop, so the output follows the order of the filter and then that of the
// input. With the filter "JP`US", the input "US one", "JP one" gives "JP one" first. Entries
// without a string name are dropped, and an empty result is an error.
Result<std::vector<Value>> filterProviderProxies(const std::vector<Value>& proxies, const expandProviderSchema& def) {
  std::vector<std::string> excludeTypes;
  if (!def.excludeType.empty()) excludeTypes = split(def.excludeType, '|');
  std::vector<rules::common::RegexpPtr> excludes;
  if (!def.excludeFilter.empty()) {
    auto r = compileAll(split(def.excludeFilter, '`'));
    if (!r) return std::unexpected(Error::Wrap("invalid excludeFilter regex", r.error()));
    excludes = std::move(*r);
  }
  // An empty filter still compiles to one pattern, giving exactly one pass in which the match
  // below is skipped.
  auto filters = compileAll(split(def.filter, '`'));
  if (!filters) return std::unexpected(Error::Wrap("invalid filter regex", filters.error()));
  std::optional<provider::OverrideSchema> ov;
  if (!def.override_.IsNull()) {
    auto o = provider::DecodeOverrideSchema(def.override_);
    if (!o) return std::unexpected(o.error());
    ov = std::move(*o);
  }
  std::vector<Value> out;
  std::unordered_set<std::string> taken;
  for (const auto& re : *filters) {
    for (std::size_t i = 0; i < proxies.size(); ++i) {
      const Value& p = proxies[i];
      if (!excludeTypes.empty()) {
        const Value* t = p.IsMap() ? p.Find("type") : nullptr;
        // Once types are excluded, an entry without a string type is dropped too, since it cannot
        // be compared.
        if (!t || !t->IsString()) continue;
        if (std::any_of(excludeTypes.begin(), excludeTypes.end(),
                        [&](const std::string& x) { return equalFold(x, t->AsString()); })) {
          continue;
        }
      }
      const Value* n = p.IsMap() ? p.Find("name") : nullptr;
      if (!n || !n->IsString()) continue;
      const std::string& name = n->AsString();
      if (std::any_of(excludes.begin(), excludes.end(), [&](const auto& x) { return x->Find(name); })) continue;
      if (!def.filter.empty() && !re->Find(name)) continue;
      // Stops a proxy that matches two patterns from being added twice. It also keeps just the
      // first of several entries with the same name.
      if (taken.count(name)) continue;
      Value copy = p;
      // Set before the override is applied, so a dialer-proxy given in the override replaces this
      // one.
      if (!def.dialerProxy.empty()) copy.Set("dialer-proxy", Value(def.dialerProxy));
      if (ov) {
        if (auto st = ov->Apply(copy); !st) {
          return std::unexpected(Error::Wrap(fmt::format("proxy {} override error", i), st.error()));
        }
      }
      // Records the original name, not the one an override may have given the copy. Two proxies
      // renamed alike therefore both pass, and expandProxyProviders separates them later.
      taken.insert(name);
      out.push_back(std::move(copy));
    }
  }
  if (out.empty()) {
    if (!def.filter.empty()) return Fail("doesn't match any proxy, please check your filter");
    return Fail("file doesn't have any proxy");
  }
  return out;
}

// The payload of a file or http provider is a fallback for content that could not be obtained.
// Content that was read but does not parse is an error even when a payload exists.
asio::awaitable<Result<std::vector<Value>>> loadProviderProxies(const expandProviderSchema& def,
                                                                std::string providersDir, std::string ageKey,
                                                                bool refresh) {
  if (def.type == "inline") co_return filterProviderProxies(def.payload, def);
  if (def.type != "file" && def.type != "http") co_return Fail(fmt::format("unsupported vehicle type: {}", def.type));
  auto content = co_await readProviderContent(def, providersDir, refresh);
  if (!content) {
    if (!def.payload.empty()) co_return filterProviderProxies(def.payload, def);
    co_return std::unexpected(content.error());
  }
  // A key in the provider's own definition takes precedence over the one given for the whole
  // export.
  auto parsed = co_await parseProviderContent(std::move(*content), def.ageSecretKey.empty() ? ageKey : def.ageSecretKey);
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return filterProviderProxies(*parsed, def);
}

// Works on raw in place, so the caller must keep it alive until the coroutine ends. The
// "proxy-providers" key is removed only after all providers succeed; a profile without providers
// is left unchanged.
asio::awaitable<Status> expandProxyProviders(Value& raw, std::string providersDir, std::string ageKey, bool refresh) {
  if (!raw.IsMap()) co_return Status{};
  const Value* providers = raw.Find("proxy-providers");
  if (!providers || !providers->IsMap() || providers->AsMap().empty()) co_return Status{};
  // The cache lives where the app keeps provider files, never elsewhere.
  if (!providersDir.empty()) {
    if (auto st = checkImportPath(providersDir, importPathRoots()); !st) {
      co_return std::unexpected(Error::Wrap("providers-path rejected", st.error()));
    }
  }
  // Seeded with the profile's own proxies and groups, because groups refer to both by name. The
  // profile's entries keep their names and provider proxies give way.
  std::set<std::string> taken;
  for (const char* key : {"proxies", "proxy-groups"}) {
    const Value* list = raw.Find(key);
    if (!list || !list->IsList()) continue;
    for (const auto& e : list->AsList()) {
      std::string n = textOf(e, "name");
      if (!n.empty()) taken.insert(n);
    }
  }
  std::vector<std::pair<std::string, Value>> defs;
  for (const auto& entry : providers->AsMap()) {
    if (!entry.key.IsString()) continue;
    defs.emplace_back(entry.key.AsString(), entry.value);
  }
  // Sorting by name makes the result independent of the order in the profile, including which of
  // two clashing proxies gets the suffix.
  std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value::List added;
  if (const Value* list = raw.Find("proxies"); list && list->IsList()) added = list->AsList();
  for (const auto& [name, mapping] : defs) {
    // A provider key with no value, such as "f:", is skipped, not treated as an error.
    if (mapping.IsNull()) continue;
    auto def = decodeExpandProvider(mapping);
    if (!def) co_return std::unexpected(Error::Wrap(fmt::format("proxy provider {}", name), def.error()));
    auto proxies = co_await loadProviderProxies(*def, providersDir, ageKey, refresh);
    if (!proxies) {
      // Keeps the proxies gathered from earlier providers in raw although the call fails;
      // "proxy-providers" is still there too.
      raw.Set("proxies", Value(added));
      co_return std::unexpected(Error::Wrap(fmt::format("proxy provider {}", name), proxies.error()));
    }
    for (auto& p : *proxies) {
      // Runs after the overrides, so uniqueness is judged on the final names.
      p.Set("name", Value(uniqueProxyName(textOf(p, "name"), taken)));
      added.push_back(std::move(p));
    }
  }
  raw.Set("proxies", Value(std::move(added)));
  Value::Map& m = raw.AsMap();
  m.erase(std::remove_if(m.begin(), m.end(),
                         [](const structure::MapEntry& e) { return e.key.IsString() && e.key.AsString() == "proxy-providers"; }),
          m.end());
  co_return Status{};
}

}  // namespace bk::core
