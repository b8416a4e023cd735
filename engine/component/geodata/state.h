// Settings and init state shared by the geo data files.
#pragma once

#include "engine/component/geodata/geodata.h"

#include <atomic>
#include <mutex>
#include <string>

namespace bk::component::geodata {

struct State {
  std::mutex settingsMu;
  bool geodataMode = false;
  std::string loader = "memconservative";
  std::string siteMatcher = "succinct";
  std::string geoIpUrl, mmdbUrl, geoSiteUrl, asnUrl;
  Downloader downloader;

  std::mutex geoSiteMu, geoIpMu, asnMu;
  bool geoSiteVerified = false;
  bool asnVerified = false;
  int geoIpState = 0;  // 0 nothing verified, 1 GeoIP.dat, 2 country database

  std::atomic<bool> geoSiteInUse{false}, geoIpInUse{false}, asnInUse{false};
};

State& TheState();

}  // namespace bk::component::geodata
