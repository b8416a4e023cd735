/*
 * Answers the controller routes from the running engine: reads go to the dispatcher's tables and
 * the statistics manager, while work that needs another service goes through a hook. Both reload
 * calls end in one helper that decodes, parses and applies, in that order, and stops at the first
 * error. Calls through a hook test it first, and an unset hook turns into an error or, for storage
 * writes, into nothing. A patch works key by key, so a key that is absent leaves its setting
 * alone.
 */
#include "engine/hub/route/live/live_source.h"

#include "engine/config/general_json.h"
#include "engine/config/raw_config.h"
#include "engine/constant/path.h"
#include "engine/hub/executor/executor.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

namespace bk::hub::route {
namespace {

// Gives the missing hooks one wording, with the feature in front. The pointer goes straight into a
// std::string, so it must not be null.
Error ErrNotInBuild(const char* what) { return Error(std::string(what) + " is not supported in this build"); }

// Takes the text as a Result so that a failed file read leaves the same way as a failed parse.
// Each stage runs only if the one before it succeeded, so a broken configuration never reaches
// applyConfig.
awaitable<Status> ParseAndApply(Result<std::string> text, bool force) {
  if (!text) co_return Fail(text.error());
  auto raw = config::UnmarshalRawConfig(*text);
  if (!raw) co_return Fail(raw.error());
  auto cfg = co_await executor::ParseGuarded(std::move(*raw));
  if (!cfg) co_return Fail(cfg.error());
  // Listeners and TUN included; the controller itself stays as it is, so
  // this request's answer still reaches its client.
  co_await executor::applyConfig(*cfg, force, true);
  // Reached only once the awaited apply step has returned, so a caller that sees Ok answers its
  // client after the change and not during it.
  co_return Ok();
}

}  // namespace

// Copies values as they stand: an empty address stays empty and a relative socket name is not
// resolved here. Fields not named below keep the defaults of Config, so a new setting has no
// effect on the server until it is copied here too.
Config ConfigFromSettings(const config::Controller& c, const config::TLS& tls, bool debug) {
  Config out;
  out.Addr = c.ExternalController;
  out.TLSAddr = c.ExternalControllerTLS;
  out.UnixAddr = c.ExternalControllerUnix;
  out.RoutingMark = c.ExternalControllerRoutingMark;
  out.Secret = c.Secret;
  out.Certificate = tls.Certificate;
  out.PrivateKey = tls.PrivateKey;
  out.ClientAuthType = tls.ClientAuthType;
  out.ClientAuthCert = tls.ClientAuthCert;
  out.EchKey = tls.EchKey;
  out.DohServer = c.ExternalDohServer;
  out.IsDebug = debug;
  out.Cors.AllowOrigins = c.Cors.AllowOrigins;
  out.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  return out;
}

// With no engine yet, the answer is an empty object rather than null.
nlohmann::ordered_json LiveSource::GetGeneral() {
  auto engine = executor::GetEngine();
  if (!engine) return nlohmann::ordered_json::object();
  return config::GeneralJSON(engine->GetGeneral());
}

// The string converts into a successful Result, so the helper's first check passes and decoding
// starts at once. It is taken by value because the awaitable starts only when awaited, and a
// reference could dangle by then.
awaitable<Status> LiveSource::ApplyPayload(std::string payload, bool force) {
  co_return co_await ParseAndApply(std::move(payload), force);
}

// A read error travels inside the Result and comes back as this call's Status, with no parse
// attempted.
awaitable<Status> LiveSource::ApplyFile(std::string path, bool force) {
  co_return co_await ParseAndApply(executor::readConfig(path), force);
}

std::string LiveSource::ConfigFilePath() { return constant::Path().Resolve(constant::Path().Config()); }

// Precondition: each value has the JSON type read below, because get throws on another type. A
// string that names no known mode or level is skipped without an error, and the remaining keys are
// still handled.
awaitable<void> LiveSource::PatchConfigs(nlohmann::json patch) {
  // The hook sees the whole patch before the keys below are applied. It gets a reference into this
  // coroutine's frame, which is valid until the await ends and no longer.
  if (hooks_.PatchListeners) co_await hooks_.PatchListeners(patch);
  if (patch.contains("sniffing")) tunnel::SetSniffing(patch["sniffing"].get<bool>());
  if (patch.contains("mode")) {
    if (auto m = tunnel::UnmarshalTunnelMode(patch["mode"].get<std::string>())) tunnel::SetMode(*m);
  }
  if (patch.contains("find-process-mode")) {
    // Has no starting value, so it may be read only after UnmarshalText has accepted the text.
    process::FindProcessMode m;
    if (m.UnmarshalText(patch["find-process-mode"].get<std::string>())) tunnel::SetFindProcessMode(m);
  }
  if (patch.contains("log-level")) {
    log::LogLevel l = log::Level();
    if (log::UnmarshalText(l, patch["log-level"].get<std::string>())) log::SetLevel(l);
  }
}

// The test has to come before the call: an empty std::function throws when called, whereas the
// route expects a Status.
awaitable<Status> LiveSource::UpdateGeoDatabases() {
  if (!hooks_.UpdateGeoDatabases) co_return Fail(ErrNotInBuild("updating geo databases"));
  co_return co_await hooks_.UpdateGeoDatabases();
}

awaitable<Status> LiveSource::DownloadUI() {
  if (!hooks_.DownloadUI) co_return Fail(ErrNotInBuild("downloading the dashboard"));
  co_return co_await hooks_.DownloadUI();
}

// Gives the caller its own list, so tables swapped in by a reload don't change it during a walk.
// Without tables the list is empty.
std::vector<constant::RulePtr> LiveSource::Rules() {
  auto t = tunnel::CurrentTables();
  return t ? t->rules : std::vector<constant::RulePtr>{};
}

void LiveSource::StorageSet(const std::string& key, std::string value) {
  if (hooks_.StorageSet) hooks_.StorageSet(key, std::move(value));
}

// Copies the dispatcher's table into an ordered map, so a listing comes out sorted by name.
std::map<std::string, constant::ProxyPtr> LiveSource::Proxies() {
  auto t = tunnel::Proxies();
  return {t.begin(), t.end()};
}

std::map<std::string, constant::provider::ProxyProviderPtr> LiveSource::ProxyProviders() {
  auto t = tunnel::CurrentTables();
  return t ? t->proxyProviders : std::map<std::string, constant::provider::ProxyProviderPtr>{};
}

std::map<std::string, constant::provider::RuleProviderPtr> LiveSource::RuleProviders() {
  return tunnel::RuleProviders();
}

// An unset hook makes a listing fail only when there is a provider to render; an empty table never
// gets here and is still answered.
Result<std::string> LiveSource::ProviderJSON(const constant::provider::ProxyProviderPtr& p) {
  if (hooks_.ProviderJSON) return hooks_.ProviderJSON(p);
  return Fail(ErrNotInBuild("provider JSON"));
}

Result<std::string> LiveSource::RuleProviderJSON(const constant::provider::RuleProviderPtr& p) {
  if (hooks_.RuleProviderJSON) return hooks_.RuleProviderJSON(p);
  return Fail(ErrNotInBuild("rule provider JSON"));
}

awaitable<Status> LiveSource::SelectMember(const constant::ProxyPtr& group, std::string name) {
  if (!hooks_.SelectMember) co_return Fail(ErrNotInBuild("group selection"));
  co_return co_await hooks_.SelectMember(group, std::move(name));
}

awaitable<Result<std::map<std::string, std::uint16_t>>> LiveSource::GroupURLTest(const constant::ProxyPtr& group,
                                                                                 ContextPtr ctx, std::string url,
                                                                                 constant::StatusRanges expected) {
  if (!hooks_.GroupURLTest) co_return Fail(ErrNotInBuild("group latency tests"));
  co_return co_await hooks_.GroupURLTest(group, std::move(ctx), std::move(url), std::move(expected));
}

statistic::Manager& LiveSource::Statistics() { return tunnel::Manager(); }

// Tests its own hook only, whereas HasResolver asks for both DNS hooks.
awaitable<Result<dnsmsg::Message>> LiveSource::Exchange(ContextPtr ctx, dnsmsg::Message query) {
  if (!hooks_.Exchange) co_return Fail(std::string("DNS section is disabled"));
  co_return co_await hooks_.Exchange(std::move(ctx), std::move(query));
}

awaitable<Result<std::vector<std::uint8_t>>> LiveSource::RelayDnsPacket(ContextPtr ctx, std::vector<std::uint8_t> query,
                                                                       std::size_t limit) {
  if (!hooks_.Relay) co_return Fail(std::string("DNS section is disabled"));
  co_return co_await hooks_.Relay(std::move(ctx), std::move(query), limit);
}

}  // namespace bk::hub::route
