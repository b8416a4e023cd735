/*
 * Works out which geo databases are needed and reloads the country and ASN readers when they are
 * not. The rule list is scanned first, then the DNS and sniffer sections of the kept record fill
 * in what the rules left unset. tryUnloadGeoData runs that check on the current tables and keeps
 * one flag per reader, so that repeated calls do not reload an idle reader again.
 */
#include "core/config/geo_usage.h"

#include "core/config/setup.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/constant/path.h"
#include "engine/tunnel/tunnel.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace bk::core::config {
namespace {

// True once the reader was reloaded for lack of use. A later check that finds the database in use
// resets it, so used, unused, unused, used, unused reloads twice and not three times.
std::atomic<bool> g_country_unloaded{false};
std::atomic<bool> g_asn_unloaded{false};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool StartsGeosite(const std::string& s) { return Lower(s).rfind("geosite:", 0) == 0; }

bool Exists(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

GeoUsage checkActiveGeoUsage(const std::vector<constant::RulePtr>& rules, const ::bk::config::RawConfig* kept) {
  using constant::RuleType;
  GeoUsage u;
  for (const auto& r : rules) {
    if (!r) continue;
    switch (r->RuleType()) {
      case RuleType::GeoIP:
      case RuleType::SrcGeoIP: u.country = true; break;
      case RuleType::GeoSite: u.site = true; break;
      case RuleType::IPASN:
      case RuleType::SrcIPASN: u.asn = true; break;
      case RuleType::AND:
      case RuleType::OR:
      case RuleType::NOT:
      case RuleType::SubRules: {
        // Logic rules show their parts just as text, so the type names are searched in upper case.
        // The opening bracket keeps the names apart: "(GEOIP," does not match inside "(SRCGEOIP,".
        std::string p = Upper(r->Payload());
        if (p.find("(GEOIP,") != std::string::npos || p.find("(SRCGEOIP,") != std::string::npos) u.country = true;
        if (p.find("(GEOSITE,") != std::string::npos) u.site = true;
        if (p.find("(IPASN,") != std::string::npos || p.find("(SRCIPASN,") != std::string::npos) u.asn = true;
        break;
      }
      default: break;
    }
    // Nothing can be added once all three are set, so the remaining rules and settings are
    // skipped.
    if (u.country && u.site && u.asn) return u;
  }
  if (!kept) return u;
  const auto& dns = kept->dns;
  if (!u.site && dns.enable && dns.nameserver_policy) {
    for (const auto& [key, value] : dns.nameserver_policy->entries) {
      if (StartsGeosite(key)) u.site = true;
    }
  }
  // The fallback filter counts only if DNS is on and fallback servers are listed; its geoip switch
  // alone does not mark the country database as needed.
  const bool fallback = dns.enable && dns.fallback && !dns.fallback->empty();
  if (!u.country && fallback) u.country = dns.fallback_filter.geoip;
  if (!u.site && fallback && !dns.fallback_filter.geosite.empty()) u.site = true;
  if (!u.site && kept->sniffer.enable) {
    for (const auto* list : {&kept->sniffer.force_domain, &kept->sniffer.skip_domain}) {
      if (std::any_of(list->begin(), list->end(), StartsGeosite)) u.site = true;
    }
  }
  return u;
}

GeoUsage checkActiveGeoUsage() {
  // Both results stay in locals for the whole call because the rule list and the record are passed
  // on by reference and pointer.
  auto tables = tunnel::CurrentTables();
  auto kept = keptRawConfig();
  static const std::vector<constant::RulePtr> kNone;
  return checkActiveGeoUsage(tables ? tables->rules : kNone, kept.get());
}

void tryUnloadGeoData() {
  GeoUsage u = checkActiveGeoUsage();
  auto& paths = constant::Path();
  // A database whose file is absent is neither reloaded nor flagged, so it is looked at again on
  // the next call.
  if (u.country) {
    g_country_unloaded = false;
  } else if (!g_country_unloaded.load() && Exists(paths.MMDB())) {
    component::mmdb::ReloadIP();
    g_country_unloaded = true;
  }
  if (u.asn) {
    g_asn_unloaded = false;
  } else if (!g_asn_unloaded.load() && Exists(paths.ASN())) {
    component::mmdb::ReloadASN();
    g_asn_unloaded = true;
  }
}

}  // namespace bk::core::config
