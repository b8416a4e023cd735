/*
 * Turns raw provider content into proxies and reads the usage header of a subscription.
 * NewProxiesParser checks and compiles its options once and returns a function that holds the
 * results; each call of that function decrypts the content, reads it as YAML or through the
 * share-link converter, then filters, adjusts and builds the entries. The override builder and the
 * converter are process-wide hooks behind one mutex. The builder is consulted when a parser is
 * created, the converter each time content needs it.
 */
#include "engine/adapter/provider/proxies_parser.h"

#include "engine/component/age/age.h"
#include "engine/config/yaml_merge.h"
#include "engine/log/log.h"
#include "engine/rules/common/regexp.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>

namespace bk::provider {

namespace {

// Downloaded documents may be alias bombs: well below the engine-wide
// budget, still far above any real subscription.
constexpr std::size_t kContentNodeBudget = std::size_t{1} << 20;

// Guards the two hooks below. Users copy a hook under the lock and call the copy after releasing
// it, so a slow hook does not block others, and one that calls a setter does not deadlock.
std::mutex g_seams_mu;
OverrideBuilder g_override;
ShareLinkConverter g_converter;

// Keeps empty pieces: "a||b" split at '|' gives "a", "" and "b", and empty input gives one empty
// piece, not zero. NewProxiesParser depends on the latter when no filter is set.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<std::vector<rules::common::RegexpPtr>> Compile(const std::vector<std::string>& pieces) {
  std::vector<rules::common::RegexpPtr> out;
  for (const auto& p : pieces) {
    BK_TRY(auto re, rules::common::Regexp::Compile(p, false));
    out.push_back(std::move(re));
  }
  return out;
}

// Tries a whole-string integer first, then a floating-point number cut toward zero. "1.9e3" stops
// the integer parse at the dot and becomes 1900; "99999999999999999999" overflows it and saturates
// at the largest int64. Empty text and trailing characters fail.
Result<std::int64_t> parseValue(std::string_view v) {
  std::int64_t i = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i, 10);
  if (ec == std::errc() && p == v.data() + v.size()) return i;
  double d = 0;
  auto [p2, ec2] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec2 == std::errc() && p2 == v.data() + v.size() && std::isfinite(d)) {
    // Casting a double outside the int64 range is undefined, so the limits sit slightly inside the
    // range, near 9.22e18.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return Failf("failed to parse value '{}'", v);
}

Result<std::vector<structure::Value>> Convert(std::string_view content) {
  ShareLinkConverter c;
  {
    std::lock_guard lock(g_seams_mu);
    c = g_converter;
  }
  if (c) return c(content);
  return Fail("convert v2ray subscribe error: format invalid");
}

// The document's "proxies" list, or the converter's maps.
Result<std::optional<std::vector<structure::Value>>> ReadDocument(std::string_view text) {
  std::optional<Error> yamlErr;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // Aliases and merge keys can both multiply nodes, so each of the two steps gets the budget of
    // 1048576. Exceeding it counts as a YAML error.
    auto v = structure::FromYaml(root, kContentNodeBudget);
    if (v) {
      if (auto st = config::ExpandMergeKeys(*v, kContentNodeBudget); !st) v = Fail(st.error());
    }
    if (!v) {
      yamlErr = v.error();
    } else if (v->IsMap()) {
      const structure::Value* ps = v->Find("proxies");
      // An empty optional means a readable document without proxies. The caller reports that
      // itself, and the converter is not tried.
      if (ps == nullptr || ps->IsNull()) return std::optional<std::vector<structure::Value>>();
      if (!ps->IsList()) return Fail("proxies: not a list");
      return std::optional<std::vector<structure::Value>>(ps->AsList());
    } else if (v->IsNull()) {
      return std::optional<std::vector<structure::Value>>();
    } else {
      // A bare share link can parse as a YAML scalar, so a document that is not a mapping still
      // goes to the converter.
      yamlErr = Error("yaml: the document is not a mapping");
    }
  } catch (const YAML::Exception& e) {
    yamlErr = Error(fmt::format("yaml: {}", e.what()));
  }
  // Each path that gets here has set yamlErr, so it can be dereferenced. Both messages are joined
  // because it is unknown which format was meant.
  auto conv = Convert(text);
  if (!conv) return Failf("{}, {}", yamlErr->Message(), conv.error().Message());
  return std::optional<std::vector<structure::Value>>(std::move(*conv));
}

}  // namespace

void SetOverrideBuilder(OverrideBuilder b) {
  std::lock_guard lock(g_seams_mu);
  g_override = std::move(b);
}

void SetShareLinkConverter(ShareLinkConverter c) {
  std::lock_guard lock(g_seams_mu);
  g_converter = std::move(c);
}

Result<ProxiesParser> NewProxiesParser(ProxiesParserOption opt) {
  std::vector<std::string> excludeTypes;
  // Without this check, Split would add an empty type to the list, and the non-empty list would
  // then drop entries that have no type.
  if (!opt.ExcludeType.empty()) {
    for (auto& t : Split(opt.ExcludeType, '|')) excludeTypes.push_back(Lower(t));
  }
  std::vector<rules::common::RegexpPtr> excludes;
  // An empty option must not be compiled, or its one empty pattern would join the exclusions.
  if (!opt.ExcludeFilter.empty()) {
    auto r = Compile(Split(opt.ExcludeFilter, '`'));
    if (!r) return Fail(Error::Wrap("invalid excludeFilter regex", r.error()));
    excludes = std::move(*r);
  }
  // Deliberately without such a check: an empty filter yields one pattern, so the loop over
  // filters below still makes one pass.
  auto filters = Compile(Split(opt.Filter, '`'));
  if (!filters) return Fail(Error::Wrap("invalid filter regex", filters.error()));
  std::vector<std::string> keys;
  if (!opt.AgeSecretKey.empty()) {
    keys.push_back(opt.AgeSecretKey);
    if (auto st = age::VeritySecretKeys(keys); !st) return Fail(Error::Wrap("invalid age-secret-key", st.error()));
  }
  OverrideFn override;
  if (!opt.Override.IsNull()) {
    OverrideBuilder b;
    {
      std::lock_guard lock(g_seams_mu);
      // Copied at construction, so a builder installed later does not affect parsers that already
      // exist.
      b = g_override;
    }
    if (b) {
      BK_TRY(override, b(opt.Override));
    }
  }
  // Refused here because calling an empty std::function later would throw.
  if (!opt.ParseProxy) return Fail("proxy parser is not supported in this build");

  return [opt = std::move(opt), excludeTypes = std::move(excludeTypes), excludes = std::move(excludes),
          filters = std::move(*filters), keys = std::move(keys),
          override = std::move(override)](std::string_view content) -> Result<std::vector<ProxyPtr>> {
    auto plain = age::DecryptBytes(content, keys);
    if (!plain) return Fail(Error::Wrap("decrypt config error", plain.error()));
    BK_TRY(auto doc, ReadDocument(*plain));
    if (!doc) return Fail("file must have a `proxies` field");
    std::vector<structure::Value>& entries = *doc;

    std::vector<ProxyPtr> out;
    std::set<std::string> taken;
    // Filters form the outer loop, so results are ordered by filter first and by document position
    // second. With "a`b", names matching "a" come before those matching only "b", even if the
    // document lists them the other way round.
    for (const auto& re : filters) {
      for (std::size_t idx = 0; idx < entries.size(); ++idx) {
        structure::Value& entry = entries[idx];
        if (!entry.IsMap()) continue;
        if (!excludeTypes.empty()) {
          const auto* t = entry.Find("type");
          // With exclusions set, an entry whose type is missing or not a string is dropped, as it
          // cannot be compared.
          if (t == nullptr || !t->IsString()) continue;
          if (std::find(excludeTypes.begin(), excludeTypes.end(), Lower(t->AsString())) != excludeTypes.end()) {
            continue;
          }
        }
        const auto* n = entry.Find("name");
        if (n == nullptr || !n->IsString()) continue;
        std::string name = n->AsString();
        if (std::any_of(excludes.begin(), excludes.end(), [&](const auto& x) { return x->Find(name); })) continue;
        if (!opt.Filter.empty() && !re->Find(name)) continue;
        // The first accepted entry keeps the name. This also stops an entry that matches two
        // filters from being built twice; entries rejected above never reserve their name.
        if (taken.contains(name)) continue;
        // Set before the override runs, so the override can still change it.
        if (!opt.DialerProxy.empty()) entry.Set("dialer-proxy", opt.DialerProxy);
        if (override) {
          if (auto st = override(entry); !st) return Fail(Error::Wrap(fmt::format("proxy {} override error", idx), st.error()));
        }
        auto p = opt.ParseProxy(entry, opt.Name);
        // One bad entry fails the whole content. The index is the position in the document,
        // counted from 0 and including skipped entries.
        if (!p) return Fail(Error::Wrap(fmt::format("proxy {} error", idx), p.error()));
        taken.insert(name);
        out.push_back(std::move(*p));
      }
    }
    if (out.empty()) {
      if (!opt.Filter.empty()) return Fail("doesn't match any proxy, please check your filter");
      return Fail("file doesn't have any proxy");
    }
    return out;
  };
}

// Spaces are removed and letters lowered first, so "UPLOAD = 5" reads as "upload=5". Parts without
// '=' are skipped, unreadable values are logged and leave the field as it was, and a repeated key
// takes its last readable value.
SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text;
  for (char c : header) {
    if (c != ' ') text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  for (const auto& part : Split(text, ';')) {
    std::size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = part.substr(0, eq);
    auto v = parseValue(std::string_view(part).substr(eq + 1));
    if (!v) {
      log::Warnln("[Provider] get subscription-userinfo: {}", v.error().Message());
      continue;
    }
    if (key == "upload") info.Upload = *v;
    if (key == "download") info.Download = *v;
    if (key == "total") info.Total = *v;
    if (key == "expire") info.Expire = *v;
  }
  return info;
}

std::string SubscriptionInfoJSON(const SubscriptionInfo& s) {
  return fmt::format(R"({{"Upload":{},"Download":{},"Total":{},"Expire":{}}})", s.Upload, s.Download, s.Total,
                     s.Expire);
}

}  // namespace bk::provider
