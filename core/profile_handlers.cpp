#include "core/profile_handlers.h"

#include "core/config/profile.h"
#include "core/config/setup.h"
#include "core/guard.h"
#include "core/merge.h"
#include "core/profile_import.h"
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

}  // namespace

void installProfileHandlers() {
  // Every file the app names is read through the owner check.
  cc::SetFileReader([](const std::string& path) { return readFile(path); });
  setValidateConfigHandler(validateSetup);
  installImportHandlers();
  installMergeHandlers();
  installKrsHandlers();
}

}  // namespace bk::core
