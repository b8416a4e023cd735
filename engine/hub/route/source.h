// What the controller's resources read and change in the engine. The
// engine installs one implementation (SetSource); tests install fakes.
// Every call may run on any worker at the same time as others.
#pragma once

#include "engine/common/utils/ranges.h"
#include "engine/constant/adapters.h"
#include "engine/constant/context.h"
#include "engine/constant/provider/provider.h"
#include "engine/constant/rule.h"
#include "engine/dns/dnsmsg/message.h"
#include "engine/hub/route/http.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bk::statistic {
class Manager;
}

namespace bk::hub::route {

// How a group chooses its member.
enum class GroupKind {
  None,         // not a group
  Select,       // select group: chosen by name only
  AutoSelect,   // url-test and fallback: chosen by name or by latency
  Other,        // load-balance and the rest: no choice by name
};

class Source {
 public:
  virtual ~Source() = default;

  // General settings and configuration (the apply lock is the engine's).
  virtual nlohmann::ordered_json GetGeneral() = 0;
  // Parses and applies a profile text, or the file at path, under the
  // apply lock; parse errors come back as they are.
  virtual awaitable<Status> ApplyPayload(std::string payload, bool force) = 0;
  virtual awaitable<Status> ApplyFile(std::string path, bool force) = 0;
  virtual std::string ConfigFilePath() = 0;
  // The decoded PATCH /configs body; only its keys change anything.
  virtual awaitable<void> PatchConfigs(nlohmann::json patch) = 0;
  virtual awaitable<Status> UpdateGeoDatabases() = 0;
  virtual awaitable<Status> DownloadUI() = 0;

  // Rules, as the dispatcher holds them now.
  virtual std::vector<constant::RulePtr> Rules() = 0;

  // Caches.
  virtual bool HasFakeIP() = 0;
  virtual Status FlushFakeIP() = 0;
  virtual void FlushDnsCache() = 0;

  // The dashboards' storage bucket.
  virtual std::optional<std::string> StorageGet(const std::string& key) = 0;
  virtual void StorageSet(const std::string& key, std::string value) = 0;
  virtual void StorageDelete(const std::string& key) = 0;

  // Outbounds, groups and providers, as the dispatcher publishes them.
  virtual std::map<std::string, constant::ProxyPtr> Proxies() = 0;
  virtual std::map<std::string, constant::provider::ProxyProviderPtr> ProxyProviders() = 0;
  virtual std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() = 0;
  virtual Result<std::string> ProviderJSON(const constant::provider::ProxyProviderPtr& p) = 0;
  virtual Result<std::string> RuleProviderJSON(const constant::provider::RuleProviderPtr& p) = 0;
  virtual GroupKind KindOf(const constant::ProxyPtr& p) = 0;
  virtual awaitable<Status> SelectMember(const constant::ProxyPtr& group, std::string name) = 0;
  virtual void ForceSet(const constant::ProxyPtr& group, const std::string& name) = 0;
  // Delays of the members that passed; an error when none did.
  virtual awaitable<Result<std::map<std::string, std::uint16_t>>> GroupURLTest(
      const constant::ProxyPtr& group, ContextPtr ctx, std::string url, constant::StatusRanges expected) = 0;
  // The cache file's record of a group's choice (kept while store-selected
  // is on).
  virtual void SetSelected(const std::string& group, const std::string& name) = 0;

  // Connections.
  virtual statistic::Manager& Statistics() = 0;

  // DNS: false when the configuration's DNS section is off.
  virtual bool HasResolver() = 0;
  virtual awaitable<Result<dnsmsg::Message>> Exchange(ContextPtr ctx, dnsmsg::Message query) = 0;
  // The local DNS server's handling of a wire-format query, answer cut to
  // limit (and the query's own size).
  virtual awaitable<Result<std::vector<std::uint8_t>>> RelayDnsPacket(ContextPtr ctx,
                                                                     std::vector<std::uint8_t> query,
                                                                     std::size_t limit) = 0;

  virtual std::string Version() = 0;
};

void SetSource(std::shared_ptr<Source> s);
std::shared_ptr<Source> GetSource();

}  // namespace bk::hub::route
