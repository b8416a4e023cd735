/*
 * Turns a setup request into the running configuration and applies later changes to it. The
 * profile is read, patched and parsed into one record, which validation may leave in a single slot
 * for a short time so that the next preparation with the same inputs can take it. A setup then
 * publishes the parsed configuration, hands it to the executor, restores group selections and
 * re-creates the listeners. A live update instead copies the active configuration, edits and
 * publishes the copy, and re-creates the listeners from it.
 */
#include "core/config/setup.h"

#include "core/config/bundle.h"
#include "core/config/geo_usage.h"
#include "core/config/route_exclude.h"
#include "engine/common/async/runtime.h"
#include "engine/common/text/duration_format.h"
#include "engine/component/dialer/dialer.h"
#include "engine/hub/executor/executor.h"
#include "engine/hub/executor/live_engine.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::core::config {
namespace {

namespace asio = boost::asio;
namespace executor = ::bk::hub::executor;

// Guards the four values below. It is held only to copy or assign them, never across a co_await
// and never together with g_slot_mu, so the two mutexes need no lock order.
std::mutex g_state_mu;
std::shared_ptr<engcfg::Config> g_active;
// Still carries its rule_providers, which syncTunRouteExcludeSet reads.
std::shared_ptr<const engcfg::RawConfig> g_kept_raw;
// Set when a setup starts, even if that setup then fails. A validation stores its preparation only
// when its own URL equals this one.
std::string g_last_test_url = kDefaultTestUrl;
SetupHooks g_hooks;

std::mutex g_slot_mu;
// Holds at most one preparation; a store replaces the previous one whatever its key.
PreparedSetupPtr g_slot;
// Bumped by every store: a timer acts only for the store that armed it, so
// a record stored again keeps its fresh lifetime.
std::uint64_t g_slot_generation = 0;

// Returns a copy so that callbacks run without g_state_mu. The mutex is not recursive, so a hook
// that called activeConfig() while it was held would deadlock.
SetupHooks Hooks() {
  std::lock_guard lk(g_state_mu);
  return g_hooks;
}

// Rounds to whole milliseconds first, then widens to the nanoseconds the formatter takes:
// 1,234,567 ns becomes 1 ms and is passed on as 1,000,000 ns.
std::string Millis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ms));
}

// The timer of one store. It owns a reference to the record, so no other record can get the same
// address while it waits and the pointer comparison below stays meaningful.
asio::awaitable<void> ExpireSlot(PreparedSetupPtr setup, std::uint64_t generation) {
  (void)co_await DefaultClock().Sleep(kPreparedLifetime);
  bool emptied = false;
  {
    std::lock_guard lk(g_slot_mu);
    // Both tests are needed. Another record in the slot has a different pointer, but a record that
    // was taken and stored again has the same pointer and differs only in the generation.
    if (g_slot == setup && g_slot_generation == generation) {
      g_slot.reset();
      emptied = true;
    }
  }
  // Runs only if this timer emptied the slot, and after the mutex is released, so a store or take
  // does not wait for it.
  if (emptied) {
    tryUnloadGeoData();
    ::malloc_trim(0);
  }
}

void SetActive(std::shared_ptr<engcfg::Config> cfg) {
  std::lock_guard lk(g_state_mu);
  g_active = std::move(cfg);
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out in the order written here. All three
// are present even when empty or zero.
std::string SetupResult::Json() const {
  nlohmann::ordered_json j;
  j["message"] = message;
  j["global"] = global;
  j["direct-rules-retargeted"] = directRulesRetargeted;
  return j.dump();
}

std::string setupKey(const SetupParams& params, std::string_view profile) {
  std::string patch = params.patch ? EncodePatchParams(*params.patch) : "null";
  std::string material;
  // The 3 counts the separator bytes between the four fields.
  material.reserve(profile.size() + patch.size() + params.age_secret_key.size() + params.test_url.size() + 3);
  material.append(profile);
  // Without a separator, neighbouring fields could run together: key "ab" with URL "c" would hash
  // like key "a" with URL "bc".
  material.push_back('\0');
  material.append(patch);
  material.push_back('\0');
  material.append(params.age_secret_key);
  material.push_back('\0');
  material.append(params.test_url);
  return Sha256Hex(material);
}

void SetSetupHooks(SetupHooks hooks) {
  std::lock_guard lk(g_state_mu);
  g_hooks = std::move(hooks);
}

std::shared_ptr<engcfg::Config> activeConfig() {
  std::lock_guard lk(g_state_mu);
  return g_active;
}

std::shared_ptr<const engcfg::RawConfig> keptRawConfig() {
  std::lock_guard lk(g_state_mu);
  return g_kept_raw;
}

std::string lastSetupTestUrl() {
  std::lock_guard lk(g_state_mu);
  return g_last_test_url;
}

Result<LoadedSetup> loadSetupConfig(const SetupParams& params) {
  LoadedSetup out;
  // A scripted config wins over a profile path. It leaves the key empty, so storePreparedSetup
  // refuses the result and it is never reused.
  if (!params.scripted_config.empty()) {
    BK_TRY(PatchedConfig p, loadPatchedConfig(params));
    out.raw = std::move(p.raw);
    out.global = std::move(p.global);
    out.report = p.report;
    return out;
  }
  if (params.profile_path.empty()) return Fail("profile path is empty");
  BK_TRY(std::string bytes, readFile(params.profile_path));
  // Hashed from the same bytes that are parsed below, so the key describes exactly this
  // preparation.
  out.key = setupKey(params, bytes);
  BK_TRY(out.raw, parseProfile(bytes, params.age_secret_key));
  if (params.patch) {
    BK_TRY(PatchOutcome o, applyPatchWithReport(out.raw, *params.patch));
    out.global = std::move(o.global);
    out.report = o.report;
  }
  return out;
}

void storePreparedSetup(PreparedSetupPtr setup) {
  if (!setup || setup->key.empty()) return;
  // Written before the record enters the slot, because takePreparedSetup reads it after releasing
  // the mutex.
  setup->expire = DefaultClock().Now() + kPreparedLifetime;
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(g_slot_mu);
    g_slot = setup;
    // Taken under the same lock as the store, so this number belongs to this record even when two
    // stores race.
    generation = ++g_slot_generation;
  }
  async::Spawn(async::Runtime::Default().NextExecutor(), ExpireSlot(std::move(setup), generation));
}

// Moves the record out first and judges it afterwards, so a wrong key or a late call also uses it
// up. Callers pass an empty key to discard whatever is stored.
PreparedSetupPtr takePreparedSetup(const std::string& key) {
  PreparedSetupPtr s;
  {
    std::lock_guard lk(g_slot_mu);
    s = std::move(g_slot);
    g_slot.reset();
  }
  // A record stored at second 0 expires at 10. A call at exactly 10 still gets it if the timer has
  // not emptied the slot yet; a call at 11 gets nullptr.
  if (!s || key.empty() || s->key != key || DefaultClock().Now() > s->expire) return nullptr;
  s->reused = true;
  return s;
}

asio::awaitable<Result<PreparedSetupPtr>> prepareSetup(SetupParams params) {
  // A scripted config has no key to match and an empty path no file to read, so both only discard
  // the slot. The empty path is then refused by loadSetupConfig.
  if (!params.scripted_config.empty() || params.profile_path.empty()) {
    (void)takePreparedSetup("");
  } else {
    auto read = [path = params.profile_path] { return readFile(path); };
    Result<std::string> bytes = co_await async::RunBlocking(std::move(read));
    // Returns before the slot is touched, so a failed read does not use up the stored record.
    if (!bytes) co_return Fail(bytes.error());
    if (auto s = takePreparedSetup(setupKey(params, *bytes))) co_return s;
  }
  // Capturing by reference works because params lives in this coroutine's frame, which stays
  // suspended until the worker has finished. The profile is read again here, and the record's key
  // comes from this second read, so it fits the parsed bytes even if the file changed in between.
  auto load = [&params] { return loadSetupConfig(params); };
  Result<LoadedSetup> loaded = co_await async::RunBlocking(std::move(load));
  if (!loaded) co_return Fail(loaded.error());
  auto setup = std::make_shared<preparedSetup>();
  setup->key = std::move(loaded->key);
  setup->global = std::move(loaded->global);
  setup->report = loaded->report;
  setup->rawCfg = std::move(loaded->raw);
  {
    // One guard around every parse and apply.
    auto guard = co_await executor::ApplyMutex().Lock();
    auto cfg = engcfg::ParseRawConfig(setup->rawCfg);
    if (!cfg) co_return Fail(cfg.error());
    setup->cfg = std::move(*cfg);
  }
  // The TUN gets the default IPv6 range when the host has global IPv6.
  auto& tun = setup->cfg->General.Tun;
  // An address given by the profile is kept; the host is asked only when it is absent or empty.
  if ((!tun.inet6_address || tun.inet6_address->empty()) && engcfg::verifyIP6()) {
    tun.inet6_address = engcfg::DefaultRawConfig().tun.inet6_address;
  }
  co_return setup;
}

asio::awaitable<Status> updateListeners() {
  SetupHooks hooks = Hooks();
  // Stopped listeners, or no hook to ask, count as success and nothing is opened.
  if (!hooks.listenersRunning || !hooks.listenersRunning()) co_return Ok();
  auto cfg = activeConfig();
  if (!cfg) co_return Fail("listener start failed: no active configuration");
  // The error is held back so that the TUN is re-created even when an inbound fails, and is
  // returned afterwards.
  Status mixed = co_await executor::RecreateInbounds(cfg->General, cfg->Listeners, true);
  if (auto engine = executor::GetEngine()) engine->ReCreateTun(cfg->General.Tun);
  co_return mixed;
}

namespace {

// Everything that can fail with a Result happens in prepareSetup, before anything is published, so
// a bad profile leaves the previous configuration active.
asio::awaitable<Result<SetupOutcome>> SetupBody(SetupParams params) {
  SetupHooks hooks = Hooks();
  if (hooks.cancelDelayBatches) hooks.cancelDelayBatches();
  {
    std::lock_guard lk(g_state_mu);
    g_last_test_url = params.test_url;
  }
  auto start = DefaultClock().Steady();
  auto prepared = co_await prepareSetup(params);
  if (!prepared) co_return Fail(prepared.error());
  PreparedSetupPtr setup = std::move(*prepared);
  // Shares ownership of the record with the worker. Both calls read rawCfg, so they have to finish
  // before it is moved away below.
  auto provide = [setup] {
    preloadBundledRuleSets(setup->rawCfg);
    reclaimUnreferencedBundledRuleSets(setup->rawCfg);
  };
  co_await async::RunBlocking(std::move(provide));
  auto apply_start = DefaultClock().Steady();

  // Moved, not copied, which leaves setup->rawCfg in a moved-from state. This works because the
  // record is no longer in the slot and no later request can take it.
  auto kept = std::make_shared<engcfg::RawConfig>(std::move(setup->rawCfg));
  kept->proxies.clear();
  kept->proxy_groups.clear();
  {
    std::lock_guard lk(g_state_mu);
    // Published before updateListeners runs, since that reads the active configuration and takes
    // none as an argument.
    g_active = setup->cfg;
    g_kept_raw = std::move(kept);
  }
  // Read before the apply replaces them, as the hook receives the tables of both sides.
  auto previousTables = tunnel::CurrentTables();
  co_await executor::ApplyConfig(setup->cfg);
  if (hooks.afterApply) hooks.afterApply(previousTables, tunnel::CurrentTables());

  std::map<std::string, std::string> selections = params.selected_map;
  // The patch's choice overrides the stored one: with a selected_map entry GLOBAL -> a and a
  // global of b, the hook receives GLOBAL -> b.
  if (!setup->global.empty()) selections["GLOBAL"] = setup->global;
  if (hooks.patchSelectGroup) hooks.patchSelectGroup(selections);

  (void)co_await updateListeners();
  tryUnloadGeoData();
  ::malloc_trim(0);

  auto end = DefaultClock().Steady();
  log::Infoln("[APP] setup config: prepare {} (reused: {}), apply {}", Millis(apply_start - start),
              setup->reused ? "true" : "false", Millis(end - apply_start));
  co_return SetupOutcome{setup->global, setup->report};
}

}  // namespace

// Converts an exception from any step into a failed Result, so callers handle one kind of error.
// The text is carried out of the handlers to share one log line and one return.
asio::awaitable<Result<SetupOutcome>> setupConfig(SetupParams params) {
  std::string panic;
  try {
    co_return co_await SetupBody(std::move(params));
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  log::Errorln("[APP] setupConfig panic: {}", panic);
  co_return Failf("panic: {}", panic);
}

// Stops at the first bad field and changes nothing outside its result. Absent and null fields stay
// empty, which updateConfig takes as "no change".
Result<UpdateParams> DecodeUpdateParams(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("update params: expected an object");
  UpdateParams p;
  auto boolean = [&](const char* key, std::optional<bool>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return Failf("{}: expected a bool", key);
    out = it->get<bool>();
    return Ok();
  };
  auto text = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Failf("{}: expected a string", key);
    out = it->get<std::string>();
    return Ok();
  };
  BK_CHECK(boolean("allow-lan", p.allow_lan));
  BK_CHECK(boolean("ipv6", p.ipv6));
  BK_CHECK(boolean("sniffing", p.sniffing));
  BK_CHECK(boolean("tcp-concurrent", p.tcp_concurrent));
  BK_CHECK(boolean("unified-delay", p.unified_delay));
  BK_CHECK(text("find-process-mode", p.find_process_mode));
  BK_CHECK(text("mode", p.mode));
  BK_CHECK(text("log-level", p.log_level));
  BK_CHECK(text("external-controller", p.external_controller));
  BK_CHECK(text("interface-name", p.interface_name));
  if (auto it = j.find("mixed-port"); it != j.end() && !it->is_null()) {
    // Accepts 0 to 65535. A float such as 7890.0 is not an integer here, and an unsigned value of
    // 2^63 or more turns negative in the int64 conversion, so it is refused by the first bound.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 65535) {
      return Fail("mixed-port: expected a port number");
    }
    p.mixed_port = it->get<std::int64_t>();
  }
  // Enumeration texts are checked before anything changes.
  if (p.mode) BK_CHECK(engcfg::ParseTunnelMode(*p.mode));
  if (p.log_level) {
    // A scratch value: only the success of the conversion matters, since updateConfig converts the
    // text again.
    log::LogLevel l;
    BK_CHECK(log::UnmarshalText(l, *p.log_level));
  }
  if (p.find_process_mode) {
    process::FindProcessMode m;
    BK_CHECK(m.Set(*p.find_process_mode));
  }
  // Null and {} differ: null leaves the TUN as it is, while {} yields an update with enable false,
  // which turns it off.
  if (auto it = j.find("tun"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("tun: expected an object");
    const auto& t = *it;
    TunUpdate u;
    auto flag = [&](const char* key, std::optional<bool>& out) -> Status {
      auto f = t.find(key);
      if (f == t.end() || f->is_null()) return Ok();
      if (!f->is_boolean()) return Failf("tun.{}: expected a bool", key);
      out = f->get<bool>();
      return Ok();
    };
    auto word = [&](const char* key, std::optional<std::string>& out) -> Status {
      auto f = t.find(key);
      if (f == t.end() || f->is_null()) return Ok();
      if (!f->is_string()) return Failf("tun.{}: expected a string", key);
      out = f->get<std::string>();
      return Ok();
    };
    auto list = [&](const char* key, std::optional<std::vector<std::string>>& out) -> Status {
      auto f = t.find(key);
      if (f == t.end() || f->is_null()) return Ok();
      if (!f->is_array()) return Failf("tun.{}: expected a list", key);
      // Collected separately so that a bad element leaves the output untouched. An empty array
      // gives a present but empty list, which clears the setting, unlike an absent key.
      std::vector<std::string> items;
      for (const auto& e : *f) {
        if (!e.is_string()) return Failf("tun.{}: expected a list of strings", key);
        items.push_back(e.get<std::string>());
      }
      out = std::move(items);
      return Ok();
    };
    std::optional<bool> enable;
    BK_CHECK(flag("enable", enable));
    u.enable = enable.value_or(false);
    BK_CHECK(flag("auto-route", u.auto_route));
    BK_CHECK(flag("auto-redirect", u.auto_redirect));
    BK_CHECK(flag("strict-route", u.strict_route));
    BK_CHECK(flag("disable-icmp-forwarding", u.disable_icmp_forwarding));
    BK_CHECK(word("device", u.device));
    BK_CHECK(word("stack", u.stack));
    BK_CHECK(word("dns-mode", u.dns_mode));
    BK_CHECK(list("dns-hijack", u.dns_hijack));
    BK_CHECK(list("route-address", u.route_address));
    BK_CHECK(list("route-exclude-address", u.route_exclude_address));
    if (u.stack) {
      engcfg::TUNStackField s;
      BK_CHECK(s.UnmarshalText(*u.stack));
    }
    // updateConfig dereferences the parsed form of these strings without a check, so a prefix that
    // does not parse has to be refused here.
    for (const auto* l : {&u.route_address, &u.route_exclude_address}) {
      if (!*l) continue;
      for (const auto& pfx : **l) BK_CHECK(engcfg::Prefix::Parse(pfx));
    }
    p.tun = std::move(u);
  }
  return p;
}

void syncTunRouteExcludeSet(engcfg::TunSettings& tun) {
  // Removed first, so that each early return below leaves the literal list in force without a
  // stale reference to the set.
  std::erase(tun.route_exclude_address_set, std::string(kRouteExcludeSet));
  auto kept = keptRawConfig();
  if (!tun.auto_redirect || !kept) return;
  auto it = kept->rule_providers.find(std::string(kRouteExcludeSet));
  // The set must be both in the kept profile and among the live providers; otherwise the name
  // would refer to nothing loaded.
  if (it == kept->rule_providers.end() || !tunnel::RuleProviders().count(std::string(kRouteExcludeSet))) return;
  const structure::Value* payload = it->second.Find("payload");
  if (!payload || !payload->IsList()) return;
  std::vector<engcfg::Prefix> set;
  for (const auto& e : payload->AsList()) {
    // One element that is no string or no prefix ends the attempt, because a partly read set
    // cannot be compared.
    if (!e.IsString()) return;
    auto p = engcfg::Prefix::Parse(e.AsString());
    if (!p) return;
    set.push_back(*p);
  }
  if (set == tun.route_exclude_address) {
    tun.route_exclude_address_set.emplace_back(kRouteExcludeSet);
    tun.route_exclude_address.clear();
  }
}

asio::awaitable<Status> updateConfig(UpdateParams params) {
  auto current = activeConfig();
  // With nothing to edit, the values are dropped and the call still reports success.
  if (!current) {
    log::Infoln("[APP] updateConfig called before setupConfig");
    co_return Ok();
  }
  // Copy on write: readers outside the setup lock keep a whole value.
  auto cfg = std::make_shared<engcfg::Config>(*current);
  auto& g = cfg->General;
  // Noted before the level is overwritten, to detect a switch into or out of debug further down.
  const bool was_debug = g.LogLevel == log::LogLevel::Debug;

  // The port, like LAN access, has no setter call here; it takes effect when updateListeners
  // re-creates the inbounds.
  if (params.mixed_port) g.MixedPort = *params.mixed_port;
  if (params.sniffing) {
    g.Sniffing = *params.sniffing;
    tunnel::SetSniffing(g.Sniffing);
  }
  if (params.find_process_mode) {
    (void)g.FindProcessMode.Set(*params.find_process_mode);
    tunnel::SetFindProcessMode(g.FindProcessMode);
  }
  if (params.tcp_concurrent) {
    g.TCPConcurrent = *params.tcp_concurrent;
    dialer::SetConcurrentDial(g.TCPConcurrent);
  }
  if (params.interface_name) {
    g.Interface = *params.interface_name;
    dialer::SetGlobalInterfaceName(g.Interface);
  }
  if (params.unified_delay) g.UnifiedDelay = *params.unified_delay;
  if (params.mode) {
    if (auto m = engcfg::ParseTunnelMode(*params.mode)) {
      g.Mode = *m;
      tunnel::SetMode(static_cast<tunnel::TunnelMode>(*m));
    }
  }
  if (params.log_level) {
    if (log::UnmarshalText(g.LogLevel, *params.log_level)) log::SetLevel(g.LogLevel);
  }
  if (params.ipv6) g.IPv6 = *params.ipv6;
  if (params.external_controller) cfg->Controller.ExternalController = *params.external_controller;
  // LAN access is applied like the other switches; the listeners below are
  // re-created with it.
  if (params.allow_lan) g.AllowLan = *params.allow_lan;

  const bool is_debug = g.LogLevel == log::LogLevel::Debug;
  // The controller receives the debug flag when it is created, so it is re-created if that flag
  // flips. A change between two levels other than debug leaves it running.
  if (params.external_controller || (params.log_level && was_debug != is_debug)) {
    if (auto engine = executor::GetEngine()) engine->ReCreateController(cfg->Controller, cfg->TLS, is_debug, "");
  }

  if (params.tun) {
    auto& t = g.Tun;
    const auto& u = *params.tun;
    // Assigned unconditionally, unlike the optional members: a TUN update always decides whether
    // the TUN is on.
    t.enable = u.enable;
    if (u.auto_route) t.auto_route = *u.auto_route;
    if (u.auto_redirect) t.auto_redirect = *u.auto_redirect;
    if (u.device) t.device = *u.device;
    if (u.route_address) {
      t.route_address.clear();
      for (const auto& s : *u.route_address) t.route_address.push_back(*engcfg::Prefix::Parse(s));
    }
    if (u.route_exclude_address) {
      t.route_exclude_address.clear();
      for (const auto& s : *u.route_exclude_address) t.route_exclude_address.push_back(*engcfg::Prefix::Parse(s));
      // Needs the new auto_redirect value and the refilled list, so it comes after both.
      syncTunRouteExcludeSet(t);
    }
    if (u.strict_route) t.strict_route = *u.strict_route;
    if (u.dns_mode) t.dns_mode = *u.dns_mode;
    if (u.dns_hijack) t.dns_hijack = *u.dns_hijack;
    if (u.stack) (void)t.stack.UnmarshalText(*u.stack);
    if (u.disable_icmp_forwarding) t.disable_icmp_forwarding = *u.disable_icmp_forwarding;
  }
  // These two values reach the engine through UpdateGeneral, called once after the other general
  // fields are written.
  if (params.unified_delay || params.ipv6) {
    if (auto engine = executor::GetEngine()) engine->UpdateGeneral(g, false);
  }
  // Has to come before updateListeners, which would otherwise re-create the listeners from the old
  // configuration.
  SetActive(cfg);
  co_return co_await updateListeners();
}

}  // namespace bk::core::config
