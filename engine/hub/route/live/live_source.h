// The controller's view of the running engine: the dispatcher's tables and
// modes, the statistics manager, and reload through the apply step. Parts
// whose engine services are not connected here (DNS resolver, storage
// bucket, geo and UI updates, group selection) answer through the hooks
// below, which the engine fills as those services start.
#pragma once

#include "engine/config/config.h"
#include "engine/hub/route/server.h"
#include "engine/hub/route/source.h"

#include <functional>

namespace bk::hub::route {

// The server settings from the configuration's controller and TLS records.
Config ConfigFromSettings(const config::Controller& c, const config::TLS& tls, bool debug);

// Each hook may stay empty, since LiveSource tests it before the call, but the fallback differs:
// some report an error, others act as if there were nothing to do. Fill the struct before building
// the LiveSource, which keeps its own copy; later changes to the original are not seen there.
struct LiveHooks {
  std::function<awaitable<Status>()> UpdateGeoDatabases;
  std::function<awaitable<Status>()> DownloadUI;
  std::function<bool()> HasFakeIP;
  std::function<Status()> FlushFakeIP;
  std::function<void()> FlushDnsCache;
  // Returns nullopt for a key without a value. An unset hook gives the same, so a caller can't
  // tell a missing key from a missing store.
  std::function<std::optional<std::string>(const std::string&)> StorageGet;
  std::function<void(const std::string&, std::string)> StorageSet;
  std::function<void(const std::string&)> StorageDelete;
  // Needed for SelectMember to be of use: without it each outbound counts as GroupKind::None, and
  // the route that selects a member answers 400 before it asks for the switch.
  std::function<GroupKind(const constant::ProxyPtr&)> KindOf;
  // Makes the switch in the running group. On failure the message goes to the client after
  // "Selector update error: ", so it should read well there.
  std::function<awaitable<Status>(const constant::ProxyPtr&, std::string)> SelectMember;
  // An empty name removes the forced member, which is how a group goes back to its automatic
  // choice.
  std::function<void(const constant::ProxyPtr&, const std::string&)> ForceSet;
  std::function<awaitable<Result<std::map<std::string, std::uint16_t>>>(const constant::ProxyPtr&, ContextPtr,
                                                                        std::string, constant::StatusRanges)>
      GroupURLTest;
  // Records the choice by group name, after the running group was changed. An empty member name
  // records that nothing is fixed.
  std::function<void(const std::string&, const std::string&)> SetSelected;
  // Must give one complete JSON value: listings join these texts as they are, without parsing
  // them, so a broken one would spoil the whole answer.
  std::function<Result<std::string>(const constant::provider::ProxyProviderPtr&)> ProviderJSON;
  std::function<Result<std::string>(const constant::provider::RuleProviderPtr&)> RuleProviderJSON;
  // DNS: Exchange and Relay both set means the DNS section is on.
  std::function<awaitable<Result<dnsmsg::Message>>(ContextPtr, dnsmsg::Message)> Exchange;
  std::function<awaitable<Result<std::vector<std::uint8_t>>>(ContextPtr, std::vector<std::uint8_t>, std::size_t)>
      Relay;
  // PATCH /configs beyond mode, log level, sniffing and process lookup
  // (listeners, TUN, dialer, inbound settings).
  std::function<awaitable<void>(const nlohmann::json&)> PatchListeners;
};

// Holds no state but the hooks, which no method changes after construction. Calls from several
// threads therefore only read them here, and a hook must itself cope with being called from more
// than one at a time.
class LiveSource : public Source {
 public:
  explicit LiveSource(LiveHooks hooks) : hooks_(std::move(hooks)) {}

  nlohmann::ordered_json GetGeneral() override;
  awaitable<Status> ApplyPayload(std::string payload, bool force) override;
  awaitable<Status> ApplyFile(std::string path, bool force) override;
  std::string ConfigFilePath() override;
  awaitable<void> PatchConfigs(nlohmann::json patch) override;
  awaitable<Status> UpdateGeoDatabases() override;
  awaitable<Status> DownloadUI() override;
  std::vector<constant::RulePtr> Rules() override;
  bool HasFakeIP() override { return hooks_.HasFakeIP && hooks_.HasFakeIP(); }
  // Having nothing to flush counts as success, unlike a missing update hook, which is an error.
  Status FlushFakeIP() override { return hooks_.FlushFakeIP ? hooks_.FlushFakeIP() : Ok(); }
  void FlushDnsCache() override {
    if (hooks_.FlushDnsCache) hooks_.FlushDnsCache();
  }
  std::optional<std::string> StorageGet(const std::string& key) override {
    return hooks_.StorageGet ? hooks_.StorageGet(key) : std::nullopt;
  }
  void StorageSet(const std::string& key, std::string value) override;
  void StorageDelete(const std::string& key) override {
    if (hooks_.StorageDelete) hooks_.StorageDelete(key);
  }
  std::map<std::string, constant::ProxyPtr> Proxies() override;
  std::map<std::string, constant::provider::ProxyProviderPtr> ProxyProviders() override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() override;
  Result<std::string> ProviderJSON(const constant::provider::ProxyProviderPtr& p) override;
  Result<std::string> RuleProviderJSON(const constant::provider::RuleProviderPtr& p) override;
  // None is the careful fallback: the proxy routes then treat the outbound as one that can be
  // neither switched nor unfixed.
  GroupKind KindOf(const constant::ProxyPtr& p) override { return hooks_.KindOf ? hooks_.KindOf(p) : GroupKind::None; }
  awaitable<Status> SelectMember(const constant::ProxyPtr& group, std::string name) override;
  void ForceSet(const constant::ProxyPtr& group, const std::string& name) override {
    if (hooks_.ForceSet) hooks_.ForceSet(group, name);
  }
  awaitable<Result<std::map<std::string, std::uint16_t>>> GroupURLTest(const constant::ProxyPtr& group, ContextPtr ctx,
                                                                      std::string url,
                                                                      constant::StatusRanges expected) override;
  void SetSelected(const std::string& group, const std::string& name) override {
    if (hooks_.SetSelected) hooks_.SetSelected(group, name);
  }
  statistic::Manager& Statistics() override;
  // True only with both hooks set, because one takes parsed messages and the other raw packets.
  // With Exchange alone this is false, although a direct call to Exchange would still be passed
  // on.
  bool HasResolver() override { return hooks_.Exchange && hooks_.Relay; }
  awaitable<Result<dnsmsg::Message>> Exchange(ContextPtr ctx, dnsmsg::Message query) override;
  awaitable<Result<std::vector<std::uint8_t>>> RelayDnsPacket(ContextPtr ctx, std::vector<std::uint8_t> query,
                                                             std::size_t limit) override;
  std::string Version() override { return "1.19.34"; }

 private:
  LiveHooks hooks_;
};

}  // namespace bk::hub::route
