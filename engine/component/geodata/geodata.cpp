/*
 * Turns list names from rules into domain and IP matchers and remembers the results. A site name
 * is split into list and attributes; its matcher is built from the decoded list, which has a cache
 * of its own so that several attribute filters can share it. Failed loads are forgotten, so a
 * later request tries again. Negation is applied after the cache. The caches are process-wide and
 * must be cleared when the files or the matcher setting change.
 */
#include "engine/component/geodata/geodata.h"

#include "engine/common/singleflight/singleflight.h"
#include "engine/component/geodata/attr.h"
#include "engine/component/geodata/loader.h"
#include "engine/component/geodata/state.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

namespace bk::component::geodata {

namespace {

using DomainList = std::shared_ptr<const std::vector<router::Domain>>;

struct Caches {
  singleflight::Group<DomainList> sites{true};
  singleflight::Group<router::DomainMatcherPtr> siteMatchers{true};
  singleflight::Group<router::IPMatcherPtr> ipMatchers{true};
};

Caches& TheCaches() {
  static Caches c;
  return c;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII letters only; bytes of other characters pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The result points into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// A stored failure would be answered forever; drop it so the next request
// loads again.
template <class T, class F>
Result<T> Cached(singleflight::Group<T>& g, const std::string& key, F load, bool* shared = nullptr) {
  auto out = g.DoBlocking(key, std::move(load));
  if (shared != nullptr) *shared = out.shared;
  if (!out.value) g.Forget(key);
  return out.value;
}

Result<DomainList> LoadSiteList(const std::string& list) {
  return Cached(TheCaches().sites, list, [&]() -> Result<DomainList> {
    BK_TRY(auto loader, GetGeoDataLoader(LoaderName()));
    BK_TRY(auto domains, loader->LoadGeoSite(list));
    return std::make_shared<const std::vector<router::Domain>>(std::move(domains));
  });
}

}  // namespace

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view text) {
  // Also keeps front() below from being called on empty text.
  if (text.empty() || text == "!") return Fail("country code could not be empty");
  bool negate = false;
  if (text.front() == '!') {
    negate = true;
    text.remove_prefix(1);
  }
  // The views below point into this string, and both the loader lambda and the warnings use it.
  const std::string lower = Lower(text);
  std::string_view rest = lower;
  const auto at = rest.find('@');
  // Without "@", at is npos and the whole text is the list name.
  const std::string list(Trim(rest.substr(0, at)));
  AttributeList attrs;
  if (at != std::string_view::npos) {
    std::string_view tail = rest.substr(at + 1);
    // Takes one part per round: "ads@cdn" gives "ads", then "cdn". Empty parts are dropped, so
    // "cn@@ads" equals "cn@ads".
    while (true) {
      const auto next = tail.find('@');
      std::string_view part = Trim(tail.substr(0, next));
      if (!part.empty()) attrs.Add(std::string(part));
      if (next == std::string_view::npos) break;
      tail.remove_prefix(next + 1);
    }
  }
  if (list.empty()) return Failf("empty listname in rule: {}", lower);
  // "cn@ads@cdn" becomes "cn@ads,cdn", and "cn@" becomes plain "cn". Attribute order is kept, so
  // "cn@cdn@ads" is cached separately.
  const std::string key = attrs.IsEmpty() ? list : list + "@" + attrs.String();

  BK_TRY(auto matcher, Cached(TheCaches().siteMatchers, key, [&]() -> Result<router::DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: {}", key);
    BK_TRY(auto domains, LoadSiteList(list));
    std::vector<router::Domain> kept;
    if (!attrs.IsEmpty()) {
      for (const auto& d : *domains) {
        if (attrs.Match(d)) kept.push_back(d);
      }
      // Not an error: the caller gets a matcher built from no entries.
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: {}", lower);
    } else {
      if (at != std::string_view::npos) log::Warnln("empty attribute list: {}", lower);
      // Copied because the cached list is const and may serve other filters.
      kept = *domains;
    }
    // The setting is not part of the key, so matchers already cached keep their kind until the
    // cache is cleared.
    if (SiteMatcher() == "mph") return router::NewMphMatcherGroup(kept);
    return router::NewSuccinctMatcherGroup(kept);
  }));
  // Wrapping here lets "cn" and "!cn" share one cached matcher.
  if (negate) return router::NewNotDomainMatcher(std::move(matcher));
  return matcher;
}

Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view text) {
  if (text.empty()) return Fail("country code could not be empty");
  bool negate = false;
  if (text.front() == '!') {
    negate = true;
    text.remove_prefix(1);
  }
  // Unlike site names, the code is not trimmed.
  const std::string key = Lower(text);
  bool shared = false;
  auto matcher = Cached(
      TheCaches().ipMatchers, key,
      [&]() -> Result<router::IPMatcherPtr> {
        log::Infoln("Load GeoIP rule: {}", key);
        BK_TRY(auto loader, GetGeoDataLoader(LoaderName()));
        BK_TRY(auto cidrs, loader->LoadGeoIP(key));
        return router::NewGeoIPMatcher(cidrs);
      },
      &shared);
  if (!matcher) {
    if (!shared) log::Warnln("Load GeoIP rule: {}", key);
    return Fail(matcher.error());
  }
  if (negate) return router::NewNotIPMatcher(std::move(*matcher));
  return std::move(*matcher);
}

// Both levels must go: with the lists kept, new matchers would be built from the old file's
// domains.
void ClearGeoSiteCache() {
  TheCaches().sites.Reset();
  TheCaches().siteMatchers.Reset();
}

void ClearGeoIPCache() { TheCaches().ipMatchers.Reset(); }

// Uses the normal loading path, so a failure is not remembered and the file can be replaced and
// checked again.
Status Verify(std::string_view name) {
  if (name == constant::GeoSiteFileName.Load()) {
    BK_TRY([[maybe_unused]] auto m, LoadGeoSiteMatcher("CN"));
    return Ok();
  }
  if (name == constant::GeoIPFileName.Load()) {
    BK_TRY([[maybe_unused]] auto m, LoadGeoIPMatcher("CN"));
    return Ok();
  }
  return Fail("not support name");
}

}  // namespace bk::component::geodata
