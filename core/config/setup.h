// "setupConfig", "validateConfig" and "updateConfig": preparing a profile
// (read, patch, parse), keeping a validated preparation for the setup that
// follows, applying it, and live changes of single settings.
#pragma once

#include "core/config/profile.h"
#include "engine/common/clock/clock.h"
#include "engine/config/config.h"
#include "engine/tunnel/tunnel.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bk::core::config {

struct preparedSetup {
  std::string key;
  engcfg::RawConfig rawCfg;
  std::shared_ptr<engcfg::Config> cfg;
  std::string global;
  std::optional<PatchReport> report;
  SysTime expire{};
  bool reused = false;
};
using PreparedSetupPtr = std::shared_ptr<preparedSetup>;

// The latency-test URL a request falls back to.
inline constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";

// How long a validated preparation stays reusable.
inline constexpr std::chrono::seconds kPreparedLifetime{10};

// The answer of "setupConfig" as JSON.
struct SetupResult {
  std::string message;
  std::string global;
  std::int64_t directRulesRetargeted = 0;
  std::string Json() const;
};

// SHA-256 over the inputs that change a preparation: profile bytes, patch,
// age key and test URL. Empty when the patch cannot be encoded.
std::string setupKey(const SetupParams& params, std::string_view profile);

struct LoadedSetup {
  engcfg::RawConfig raw;
  std::string global;
  std::string key;
  std::optional<PatchReport> report;
};
// Reads and patches without parsing (blocking file work).
Result<LoadedSetup> loadSetupConfig(const SetupParams& params);

// Reuses a stored preparation or builds one; applies nothing.
boost::asio::awaitable<Result<PreparedSetupPtr>> prepareSetup(SetupParams params);
void storePreparedSetup(PreparedSetupPtr setup);
// Empties the slot in every case; a setup only for an equal key in time.
PreparedSetupPtr takePreparedSetup(const std::string& key);

// What the core supplies to the pipeline.
struct SetupHooks {
  std::function<bool()> listenersRunning;
  // Restores group selections (group name -> member name).
  std::function<void(const std::map<std::string, std::string>&)> patchSelectGroup;
  // Called before a setup starts (running delay tests are cancelled).
  std::function<void()> cancelDelayBatches;
  // Called right after the new configuration is applied, with the
  // dispatcher's tables from before and after the apply.
  std::function<void(const tunnel::TablesPtr& previous, const tunnel::TablesPtr& current)> afterApply;
};
void SetSetupHooks(SetupHooks hooks);

struct SetupOutcome {
  std::string global;
  std::optional<PatchReport> report;
};
// The caller holds the setup lock.
boost::asio::awaitable<Result<SetupOutcome>> setupConfig(SetupParams params);

// The listeners and TUN from the active configuration while the listeners
// run; the mixed listener's error. The caller holds the setup lock.
boost::asio::awaitable<Status> updateListeners();

// The configuration last applied, and the raw record it came from (with
// its proxies and groups emptied); nullptr before the first setup.
std::shared_ptr<engcfg::Config> activeConfig();
std::shared_ptr<const engcfg::RawConfig> keptRawConfig();
std::string lastSetupTestUrl();

// "enable" absent means off; the other members the app always sends keep
// their current values when a request leaves them out.
struct TunUpdate {
  bool enable = false;
  std::optional<std::string> device;
  std::optional<std::string> stack;
  std::optional<std::string> dns_mode;
  std::optional<std::vector<std::string>> dns_hijack;
  std::optional<bool> auto_route;
  std::optional<bool> auto_redirect;
  std::optional<std::vector<std::string>> route_address;
  std::optional<std::vector<std::string>> route_exclude_address;
  std::optional<bool> strict_route;
  std::optional<bool> disable_icmp_forwarding;
};

struct UpdateParams {
  std::optional<TunUpdate> tun;
  std::optional<bool> allow_lan;
  std::optional<std::int64_t> mixed_port;
  std::optional<std::string> find_process_mode;
  std::optional<std::string> mode;
  std::optional<std::string> log_level;
  std::optional<bool> ipv6;
  std::optional<bool> sniffing;
  std::optional<bool> tcp_concurrent;
  std::optional<std::string> external_controller;
  std::optional<std::string> interface_name;
  std::optional<bool> unified_delay;
};
// Wrong types and unknown enumeration texts are refused here.
Result<UpdateParams> DecodeUpdateParams(const nlohmann::json& j);

// Writes the values into the active configuration and hands them on, then
// re-creates the listeners; returns the mixed listener's error (the app
// sees its text). The caller holds the setup lock.
boost::asio::awaitable<Status> updateConfig(UpdateParams params);

// Keeps the TUN's exclusion pointing at the generated rule set while its
// literal list equals the set's content.
void syncTunRouteExcludeSet(engcfg::TunSettings& tun);

}  // namespace bk::core::config
