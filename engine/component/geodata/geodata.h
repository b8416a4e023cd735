// Geo data for the rule types: makes sure the geo files exist and are
// usable (downloading a missing or broken one), and turns list names from
// rules into matchers ("!" negates, "@" filters by attribute), remembering
// each until the files are updated.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/component/geodata/router/condition.h"

#include <functional>
#include <string>
#include <string_view>

namespace bk::component::geodata {

// Settings, written by the apply step while no rule is parsed.
void SetGeodataMode(bool on);  // true: GEOIP uses GeoIP.dat, false: the country database
bool GeodataMode();
void SetLoader(std::string name);  // "standard" or "memconservative"
std::string LoaderName();
void SetSiteMatcher(std::string name);  // "mph" or "succinct"
std::string SiteMatcher();
void SetGeoIpUrl(std::string url);
void SetMmdbUrl(std::string url);
void SetGeoSiteUrl(std::string url);
void SetASNUrl(std::string url);

// Fetches url into the file at path (which does not exist yet), within
// 90 s. The engine's HTTP request helper installs itself here; until then
// downloads fail.
using Downloader = std::function<Status(const std::string& url, const std::string& path)>;
void SetDownloader(Downloader d);

Status InitGeoSite();
Status InitGeoIP();
Status InitASN();

// Whether the data of each kind was asked for (the updater reads these).
bool GeoSiteInUse();
bool GeoIPInUse();
bool ASNInUse();

// No error when the file of that name loads its "CN" list.
Status Verify(std::string_view name);

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view text);
Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view text);
void ClearGeoSiteCache();
void ClearGeoIPCache();

// Back to the state before any configuration (tests).
void ResetForTest();

}  // namespace bk::component::geodata
