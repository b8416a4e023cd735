#include "core/profile_handlers.h"

#include "core/config/export.h"
#include "core/config/profile.h"
#include "core/config/setup.h"
#include "core/config_actions.h"
#include "core/guard.h"
#include "core/merge.h"
#include "core/profile_import.h"
#include "core/provider_expand.h"
#include "core/ruleset_lookup.h"

namespace bk::core {

namespace {

namespace cc = ::bk::core::config;

// "validateConfig" with setup parameters, as the import needs it: the
// setup is prepared from the temporary file and kept for the next
// "setupConfig" when its test URL is the applied one.
boost::asio::awaitable<std::string> validateSetup(nlohmann::json params) {
  cc::SetupParams setup;
  setup.test_url = cc::kDefaultTestUrl;
  auto it = params.find("setup");
  if (it == params.end() || !it->is_object()) co_return std::string("invalid validate data");
  if (Status st = cc::DecodeSetupParams(*it, setup); !st) co_return st.error().Message();
  auto prepared = co_await cc::prepareSetup(setup);
  if (!prepared) co_return prepared.error().Message();
  if (setup.test_url == cc::lastSetupTestUrl()) cc::storePreparedSetup(*prepared);
  co_return std::string();
}

// "validateConfig" without a setup: the import's own validation, run to its
// end on the calling (blocking-pool) thread.
std::string validatePlain(const std::string& data, const std::string& key) {
  boost::asio::io_context io;
  std::string answer;
  boost::asio::co_spawn(io, validateProfileContent(data, key), [&](std::exception_ptr e, std::string s) {
    answer = e ? std::string("validation failed") : std::move(s);
  });
  io.run();
  return answer;
}

// "exportConfig" with proxy providers laid into the proxy list, run to its
// end on the calling (blocking-pool) thread.
Status expandForExport(::bk::config::RawConfig& raw, const std::string& providersPath, const std::string& ageKey,
                       bool refresh) {
  structure::Value doc = ::bk::config::EncodeRawConfig(raw);
  boost::asio::io_context io;
  std::optional<Status> out;
  boost::asio::co_spawn(io, expandProxyProviders(doc, providersPath, ageKey, refresh),
                        [&](std::exception_ptr e, Status st) {
                          out = e ? Status(Fail("provider expansion failed")) : std::move(st);
                        });
  io.run();
  if (!out) return Fail("provider expansion failed");
  BK_CHECK(*out);
  ::bk::config::RawConfig expanded;
  BK_CHECK(::bk::config::DecodeRawConfig(doc, expanded));
  raw = std::move(expanded);
  return Ok();
}

// The rule sets the active configuration names, for the lookup's
// "referenced" marks.
std::optional<KrsConfigRefs> activeKrsRefs() {
  auto raw = cc::keptRawConfig();
  if (!raw) return std::nullopt;
  KrsConfigRefs refs;
  refs.rules = raw->rules;
  for (const auto& [name, def] : raw->rule_providers) {
    const auto* p = def.IsMap() ? def.Find("path-in-bundle") : nullptr;
    if (p && p->IsString() && !p->AsString().empty()) refs.bundlePaths.push_back(p->AsString());
  }
  return refs;
}

}  // namespace

void installProfileHandlers() {
  // Every file the app names is read through the owner check.
  cc::SetFileReader([](const std::string& path) { return readFile(path); });
  setValidateConfigHandler(validateSetup);
  setProfileContentValidator(validatePlain);
  setKrsConfigSource(activeKrsRefs);
  cc::SetProviderExpander(expandForExport);
  installImportHandlers();
  installMergeHandlers();
  installKrsHandlers();
}

}  // namespace bk::core
