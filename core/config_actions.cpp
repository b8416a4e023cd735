/*
 * Answers the app's configuration requests by decoding their JSON, calling the config pipeline and
 * sending back the outcome. Setup, update, listener start and listener stop run one at a time
 * under setupMu, while validation, export and the read requests do not take it. File and parse
 * work goes to blocking workers so the coroutines stay free. Installation also gives the pipeline
 * its hooks, through which it asks for the listener state and restores group selections.
 */
#include "core/config_actions.h"

#include "core/cleanup.h"
#include "core/config/export.h"
#include "core/config/nodes_parse.h"
#include "core/config/runtime_view.h"
#include "core/config/setup.h"
#include "core/delay.h"
#include "core/dispatcher.h"
#include "core/guard.h"
#include "core/lifecycle.h"
#include "core/traffic_stats.h"
#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/common/async/runtime.h"
#include "engine/common/text/quote.h"
#include "engine/hub/executor/executor.h"
#include "engine/hub/executor/live_engine.h"
#include "engine/listener/listener.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

#include <mutex>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::core {
namespace {

namespace asio = boost::asio;
namespace cc = ::bk::core::config;

// Guards only the copy and replacement of g_validator; the validator itself runs outside it.
std::mutex g_validator_mu;
ProfileContentValidator g_validator;

// Returns an empty string for a valid profile and the error text otherwise, which is the form sent
// to the app.
std::string DefaultValidate(const std::string& data, const std::string& age_key) {
  auto raw = cc::parseProfile(data, age_key);
  if (!raw) return raw.error().Message();
  // ParseRawConfig takes the parse-and-apply lock itself.
  auto cfg = ::bk::config::ParseRawConfig(*raw);
  if (!cfg) return cfg.error().Message();
  return "";
}

// Restores the user's selections on select, url-test and fallback groups.
void PatchSelectGroup(const std::map<std::string, std::string>& selections) {
  // Goes by the live proxies, so a selection for a group that no longer exists is ignored.
  for (const auto& [name, proxy] : tunnel::Proxies()) {
    auto it = selections.find(name);
    if (it == selections.end() || !proxy) continue;
    auto adapter = proxy->Adapter();
    auto* selectable = dynamic_cast<outboundgroup::SelectAble*>(adapter.get());
    if (!selectable) continue;
    const std::string& want = it->second;
    auto* group = dynamic_cast<outboundgroup::ProxyGroup*>(adapter.get());
    std::vector<constant::ProxyPtr> members = group ? group->Proxies() : std::vector<constant::ProxyPtr>{};
    // With no members to compare against, the stored name is accepted as it is. Otherwise one
    // member must carry exactly that name.
    bool member = members.empty();
    for (const auto& m : members) member = member || (m && m->Name() == want);
    if (member) {
      selectable->ForceSet(want);
      continue;
    }
    log::Warnln("[APP] stored selection {} is no longer a member of group {}, discarding it", text::Quote(want),
                text::Quote(name));
    // For the other selectable groups, dropping the stored name is enough; only a Selector gets a
    // replacement choice.
    if (!dynamic_cast<outboundgroup::Selector*>(adapter.get())) continue;
    for (const auto& m : members) {
      // Takes the first member that is neither Direct nor Compatible: from a Direct member
      // followed by node a, it picks a. If there is no such member, the group keeps its current
      // choice.
      if (m && m->Type() != constant::AdapterType::Direct && m->Type() != constant::AdapterType::Compatible) {
        selectable->ForceSet(m->Name());
        break;
      }
    }
  }
}

// Both callers hold setupMu and clear listenersRunning first, so a setup or update that follows
// does not open the listeners again.
asio::awaitable<void> StopAllListeners() {
  ::bk::listener::StopListener();
  co_await ::bk::listener::PatchInboundListeners({}, tunnel::DefaultTunnel(), true);
  if (auto engine = hub::executor::GetEngine()) engine->CloseTun();
}

asio::awaitable<void> HandleSetupConfig(const Call& call) {
  cc::SetupParams params;
  // Set before decoding, so it remains when the request carries no URL.
  params.test_url = cc::kDefaultTestUrl;
  cc::SetupResult result;
  // With exceptions switched off, malformed text gives a discarded value, which is turned into a
  // decode error below.
  auto j = nlohmann::json::parse(call.text(), nullptr, false);
  Status decoded = j.is_discarded() ? Status(Fail("invalid character in setup data")) : cc::DecodeSetupParams(j, params);
  if (!decoded) {
    log::Errorln("unmarshalRawConfig error {}", decoded.error().Message());
    result.message = decoded.error().Message();
    // A failure uses the same JSON shape as a success; a non-empty message is what tells them
    // apart.
    call.answer(JsonText{result.Json()});
    co_return;
  }
  trafficStats().setSuspended(false);
  Result<cc::SetupOutcome> out;
  {
    // The lock covers only the setup and is released before the answer is sent.
    auto guard = co_await setupMu().Lock();
    out = co_await cc::setupConfig(std::move(params));
  }
  if (!out) {
    result.message = out.error().Message();
  } else {
    // Files the setup wrote are handed to the real user.
    if (isPrivileged()) pokePermissionGuard();
    result.global = out->global;
    // Without a patch report the count is 0.
    result.directRulesRetargeted = out->report ? out->report->directRulesRetargeted : 0;
  }
  call.answer(JsonText{result.Json()});
}

// Handles two forms. A "setup" member gets a full preparation that the following setup may reuse;
// otherwise the profile text itself is checked. An empty answer means valid in both.
asio::awaitable<void> HandleValidateConfig(const Call& call) {
  auto j = nlohmann::json::parse(call.text(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    call.answer(std::string("invalid validate data"));
    co_return;
  }
  if (auto setup = j.find("setup"); setup != j.end() && !setup->is_null()) {
    cc::SetupParams params;
    params.test_url = cc::kDefaultTestUrl;
    if (Status st = cc::DecodeSetupParams(*setup, params); !st) {
      call.answer(st.error().Message());
      co_return;
    }
    // Passed as a copy, because the URL in params is still needed below.
    auto prepared = co_await cc::prepareSetup(params);
    if (!prepared) {
      call.answer(prepared.error().Message());
      co_return;
    }
    // Stored only if the URL equals the one of the latest setup, or the default before the first.
    // With another URL the preparation is dropped, but the answer still says valid.
    if (params.test_url == cc::lastSetupTestUrl()) cc::storePreparedSetup(*prepared);
    call.answer(std::string());
    co_return;
  }
  std::string data = j.value("data", "");
  std::string key = j.value("age-secret-key", "");
  ProfileContentValidator v;
  {
    std::lock_guard lk(g_validator_mu);
    // Copied so that a slow validation does not block setProfileContentValidator, and a
    // replacement does not affect a check already under way.
    v = g_validator;
  }
  // Captures copies for the worker. An empty function tests false and selects DefaultValidate.
  auto work = [v, data, key] { return v ? v(data, key) : DefaultValidate(data, key); };
  std::string answer = co_await async::RunBlocking(std::move(work));
  call.answer(answer);
}

asio::awaitable<void> HandleUpdateConfig(const Call& call) {
  auto j = nlohmann::json::parse(call.text(), nullptr, false);
  if (j.is_discarded()) {
    call.answer(std::string("invalid character in update data"));
    co_return;
  }
  // Decoded before the lock is taken, so a refused request neither waits for a running setup nor
  // changes anything.
  auto params = cc::DecodeUpdateParams(j);
  if (!params) {
    call.answer(params.error().Message());
    co_return;
  }
  Status st;
  {
    auto guard = co_await setupMu().Lock();
    st = co_await cc::updateConfig(std::move(*params));
  }
  // A listener that could not be re-created is reported to the app.
  call.answer(st ? std::string() : st.error().Message());
}

asio::awaitable<void> HandleStartListener(const Call& call) {
  auto guard = co_await setupMu().Lock();
  // Must be set first: updateListeners asks for this flag through a hook and would return success
  // without opening anything while it is false.
  listenersRunning.store(true);
  Status st = co_await cc::updateListeners();
  if (!st) {
    // A start can fail halfway, for example with an inbound failed but the TUN re-created, so the
    // flag is reset and everything is stopped. A start before the first setup also ends here, for
    // lack of an active configuration.
    listenersRunning.store(false);
    co_await StopAllListeners();
    log::Errorln("[APP] listener start failed: {}", st.error().Message());
    call.answer(false);
    co_return;
  }
  if (auto engine = hub::executor::GetEngine()) engine->ResetResolverConnections();
  call.answer(true);
}

asio::awaitable<void> HandleStopListener(const Call& call) {
  auto guard = co_await setupMu().Lock();
  // Cleared under the lock and before the stop, so the next setup finds the listeners marked as
  // stopped.
  listenersRunning.store(false);
  co_await StopAllListeners();
  call.answer(true);
}

asio::awaitable<void> HandleGetConfig(const Call& call) {
  auto j = nlohmann::json::parse(call.text(), nullptr, false);
  cc::GetConfigParams params;
  if (j.is_discarded()) {
    call.answer(Error("invalid character in get config data"));
    co_return;
  }
  if (Status st = cc::DecodeGetConfigParams(j, params); !st) {
    // Failures are sent as an Error here, where validation and update send the text of the error.
    call.answer(st.error());
    co_return;
  }
  auto work = [params] { return cc::handleGetConfig(params); };
  Result<std::string> out = co_await async::RunBlocking(std::move(work));
  if (!out) {
    call.answer(out.error());
    co_return;
  }
  // Marked as JSON text, whereas the runtime configuration below is sent as a plain string.
  call.answer(JsonText{std::move(*out)});
}

asio::awaitable<void> HandleGetRuntimeConfig(const Call& call) {
  auto j = nlohmann::json::parse(call.text(), nullptr, false);
  cc::SetupParams params;
  params.test_url = cc::kDefaultTestUrl;
  Status decoded = j.is_discarded() ? Status(Fail("invalid character in runtime config data"))
                                    : cc::DecodeSetupParams(j, params);
  if (!decoded) {
    call.answer(decoded.error());
    co_return;
  }
  // Captures a copy, so the worker does not depend on this coroutine's variables.
  auto work = [params] { return cc::handleGetRuntimeConfig(params); };
  Result<std::string> out = co_await async::RunBlocking(std::move(work));
  if (!out) {
    call.answer(out.error());
    co_return;
  }
  call.answer(std::move(*out));
}

asio::awaitable<void> HandleExportConfig(const Call& call) {
  auto j = nlohmann::json::parse(call.text(), nullptr, false);
  cc::ExportConfigParams params;
  Status decoded = j.is_discarded() ? Status(Fail("invalid character in export data"))
                                    : cc::DecodeExportConfigParams(j, params);
  if (!decoded) {
    call.answer(decoded.error().Message());
    co_return;
  }
  auto work = [params] { return cc::handleExportConfig(params); };
  Status st = co_await async::RunBlocking(std::move(work));
  // An empty string reports success.
  call.answer(st ? std::string() : st.error().Message());
}

// "parseNodes": the answer always carries the outcome, never a failure.
asio::awaitable<void> HandleParseNodes(const Call& call) {
  auto work = [text = call.text()] { return cc::handleParseNodes(text); };
  std::string out = co_await async::RunBlocking(std::move(work));
  call.answer(std::move(out));
}

}  // namespace

// Passing an empty function brings back DefaultValidate.
void setProfileContentValidator(ProfileContentValidator v) {
  std::lock_guard lk(g_validator_mu);
  g_validator = std::move(v);
}

// The engine and hooks are installed before the handlers, so the first request finds them. The
// pipeline skips a missing hook silently: without listenersRunning, a listener start would be
// answered with true although nothing was opened.
void installConfigHandlers() {
  hub::executor::InstallLiveEngine();
  cc::SetupHooks hooks;
  // Reads the flag at each call, so the pipeline sees the current state and not the one at
  // installation.
  hooks.listenersRunning = [] { return listenersRunning.load(); };
  hooks.cancelDelayBatches = cancelDelayBatches;
  hooks.afterApply = onSetupApplied;
  hooks.patchSelectGroup = PatchSelectGroup;
  cc::SetSetupHooks(std::move(hooks));
  registerHandler("setupConfig", HandleSetupConfig);
  registerHandler("validateConfig", HandleValidateConfig);
  registerHandler("updateConfig", HandleUpdateConfig);
  registerHandler("startListener", HandleStartListener);
  registerHandler("stopListener", HandleStopListener);
  registerHandler("getConfig", HandleGetConfig);
  registerHandler("getRuntimeConfig", HandleGetRuntimeConfig);
  registerHandler("exportConfig", HandleExportConfig);
  registerHandler("parseNodes", HandleParseNodes);
}

}  // namespace bk::core
