// Looking up which prepackaged geosite and geoip rule sets match a domain
// or an address: the archive in the home directory is extracted once per
// version into "toolbox/krs", then scanned by two workers that stop early
// when a newer lookup or a cancel arrives.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bk::core {

struct krsFile {
  std::string kind;  // "geoip" or "geosite"
  std::string name;
  std::string file;  // relative to the extraction directory
  std::string path;
};

struct KrsPrepareResult {
  std::string version;
  int geosite = 0, geoip = 0;
  bool extracted = false;
  double elapsed = 0;
  std::string error;
  std::string Json() const;
};

struct KrsMatch {
  std::string kind, name, file;
  std::int64_t count = 0;
  std::string via;
  bool referenced = false;
};

struct KrsLookupResult {
  std::string target, host;
  std::vector<std::string> ips;
  std::vector<KrsMatch> matches;
  double elapsed = 0;
  std::string error;
  std::string Json() const;
};

// What the active configuration names: its rule lines and the
// "path-in-bundle" of its rule providers. The configuration pipeline
// installs the source; without one nothing counts as referenced.
struct KrsConfigRefs {
  std::vector<std::string> rules;
  std::vector<std::string> bundlePaths;
};
void setKrsConfigSource(std::function<std::optional<KrsConfigRefs>()> source);
std::set<std::string> krsReferences();

// Name resolution for "resolve": the engine's default resolver, or the
// system's while DNS is off. Replaceable for tests.
using KrsResolver = std::function<boost::asio::awaitable<Result<std::vector<net::IpAddr>>>(std::string host)>;
void setKrsResolver(KrsResolver r);

std::string krsExtractDir();
Result<std::string> krsBundleVersion(const std::string& archive);
Status extractKrsBundle(const std::string& archive, const std::string& dir, const std::string& version);
Result<std::vector<krsFile>> listKrsFiles(const std::string& dir);
// Caller holds the rule-set lock.
std::pair<std::vector<krsFile>, KrsPrepareResult> prepareKrs();
// A target reduced to a lower-case host or an address; none when invalid.
struct krsTarget {
  std::string host;
  std::optional<net::IpAddr> ip;
};
std::optional<krsTarget> parseKrsTarget(std::string_view target);
std::vector<KrsMatch> scanKrsFiles(const std::atomic<bool>& cancelled, const std::vector<krsFile>& files,
                                   const std::set<std::string>& references, const std::string& host,
                                   const std::vector<net::IpAddr>& addresses);
Result<std::string> dumpKrs(const std::string& dir, std::string_view relative);
// Tests: called with the slot of every file a worker finished.
void setKrsScanObserverForTest(std::function<void(std::size_t)> f);

boost::asio::awaitable<std::string> HandleKrsPrepare();
boost::asio::awaitable<std::string> HandleKrsLookup(std::string data);
bool HandleCancelKrsLookup();
boost::asio::awaitable<std::string> HandleKrsDump(std::string data);

// Registers "krsPrepare", "krsLookup", "cancelKrsLookup" and "krsDump".
void installKrsHandlers();

}  // namespace bk::core
