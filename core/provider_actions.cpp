/*
 * Answers the app's requests about proxy and rule providers and about geo data files. The two
 * listing handlers answer while holding setupMu; the other four spawn a task on a runtime executor
 * and return, and the task sends the reply later. Listing collects the running providers from the
 * tunnel and stores that table, and single lookups, updates and side loads find names in the
 * stored table, so they depend on an earlier listing. Content requests collect a new table
 * instead. Provider objects are turned into plain records before they are written as JSON.
 */
#include "core/provider_actions.h"

#include "core/config/setup.h"
#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "engine/adapter/provider/set_provider.h"
#include "engine/common/async/runtime.h"
#include "engine/common/text/json_writer.h"
#include "engine/common/text/time_format.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/updater/geo_updater.h"
#include "engine/constant/path.h"
#include "engine/rules/provider/krs.h"
#include "engine/rules/provider/rule_provider.h"
#include "engine/tunnel/tunnel.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace bk::core {

namespace {

namespace asio = boost::asio;
using constant::provider::VehicleType;

// Held just for a lookup or for replacing the table, never across a co_await, so a slow update
// cannot block other lookups.
std::mutex externalProvidersMu;
ProviderTable externalProviders;

// Returns a shared pointer copied under the lock, so the provider stays alive for the caller even
// if a new listing replaces the table meanwhile. An unknown name gives null.
ProviderPtr externalProvider(const std::string& name) {
  std::lock_guard lk(externalProvidersMu);
  auto it = externalProviders.find(name);
  return it == externalProviders.end() ? nullptr : it->second;
}

std::string vehicleTypeText(VehicleType t) {
  switch (t) {
    case VehicleType::File:
      return "File";
    case VehicleType::HTTP:
      return "HTTP";
    case VehicleType::Compatible:
      return "Compatible";
    case VehicleType::Inline:
      return "Inline";
  }
  return "Unknown";
}

// A time that never came is the zero time of the app's clock, year 1.
std::string updateAtText(SysTime t) {
  if (t == SysTime{}) return "0001-01-01T00:00:00Z";
  return text::FormatRFC3339Nano(t);
}

// A copy of a provider's state at one moment. path stays empty for inline providers, and
// subscription is filled for proxy sets alone.
struct externalProvider_ {
  std::string name, type, vehicleType;
  std::int64_t count = 0;
  std::string path;
  SysTime updateAt{};
  std::optional<provider::SubscriptionInfo> subscription;
};

// The concrete class decides the type text and which getters exist, so a new provider class needs
// its own branch here. Null and any other class give an error, which the listing uses to leave
// that provider out.
Result<externalProvider_> describe(const ProviderPtr& p) {
  externalProvider_ e;
  if (!p) return Fail("not external provider");
  e.name = p->Name();
  if (auto* set = dynamic_cast<provider::ProxySetProvider*>(p.get())) {
    const auto& fetcher = set->GetFetcher();
    e.type = "Proxy";
    e.vehicleType = vehicleTypeText(fetcher->VehicleType());
    e.count = set->Count();
    e.path = fetcher->Vehicle()->Path();
    e.updateAt = fetcher->UpdatedAt();
    e.subscription = set->GetSubscriptionInfo();
    return e;
  }
  if (auto* in = dynamic_cast<provider::InlineProvider*>(p.get())) {
    e.type = "Proxy";
    e.vehicleType = "Inline";
    e.count = in->Count();
    // The inline proxy branch reports the current time, so its update-at moves with each request,
    // while the inline rule branch below reports the provider's own time.
    e.updateAt = DefaultClock().Now();
    return e;
  }
  if (auto* rs = dynamic_cast<rules::provider::RuleSetProvider*>(p.get())) {
    e.type = "Rule";
    e.vehicleType = vehicleTypeText(rs->VehicleType());
    e.count = rs->Count();
    e.path = rs->Vehicle()->Path();
    e.updateAt = rs->UpdatedAt();
    return e;
  }
  if (auto* ri = dynamic_cast<rules::provider::InlineProvider*>(p.get())) {
    e.type = "Rule";
    e.vehicleType = "Inline";
    e.count = ri->Count();
    e.updateAt = ri->UpdatedAt();
    return e;
  }
  return Fail("not external provider");
}

void writeExternal(text::JsonWriter& w, const externalProvider_& e) {
  w.BeginObject();
  w.Key("name").String(e.name);
  w.Key("type").String(e.type);
  w.Key("vehicle-type").String(e.vehicleType);
  w.Key("count").Int(e.count);
  w.Key("path").String(e.path);
  w.Key("update-at").String(updateAtText(e.updateAt));
  // The key is written in both cases, with null when there is no subscription, so the object has
  // the same keys for each provider. Raw inserts text that is already JSON; String would quote it
  // a second time.
  w.Key("subscription-info");
  if (e.subscription) {
    w.Raw(provider::SubscriptionInfoJSON(*e.subscription));
  } else {
    w.Null();
  }
  w.EndObject();
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the state of the input is checked. Copying an empty file sets the fail bit on ss, not the
  // bad bit on in, so an empty file yields an empty text and no error.
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

// A missing key and a value that is not a string both give an empty text, so callers need no
// separate type check.
std::string textField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

asio::awaitable<void> updateTask(std::string name, std::function<void(std::string)> reply) {
  auto p = externalProvider(name);
  if (!p) {
    reply("external provider is not exist");
    co_return;
  }
  // Runs without setupMu, so a long download does not hold up setup. The local p keeps the
  // provider alive until the update ends.
  Status st = co_await p->Update();
  reply(st ? std::string() : st.error().Message());
}

asio::awaitable<void> sideLoadTask(std::string data, std::function<void(std::string)> reply) {
  // Unlike updateTask, this holds setupMu until the new content is applied, so setup cannot
  // replace the providers in between.
  auto guard = co_await setupMu().Lock();
  // The false argument turns off exceptions: malformed text gives a discarded value, which the
  // next check has to catch before any field is read.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    reply("invalid character in side-load data");
    co_return;
  }
  auto p = externalProvider(textField(j, "providerName"));
  if (!p) {
    reply("external provider is not exist");
    co_return;
  }
  Status st = co_await sideUpdateExternalProvider(p, textField(j, "data"));
  reply(st ? std::string() : st.error().Message());
}

asio::awaitable<void> contentTask(std::string name, std::function<void(std::string)> reply) {
  ProviderPtr p;
  std::shared_ptr<const ::bk::config::RawConfig> raw;
  {
    // The provider and the configuration are taken under one lock so that both belong to the same
    // setup. The block ends the lock before the file is read.
    auto guard = co_await setupMu().Lock();
    auto table = currentProviders();
    if (auto it = table.find(name); it != table.end()) p = it->second;
    raw = config::keptRawConfig();
  }
  if (!p) {
    reply("external provider does not exist");
    co_return;
  }
  // The lambda owns copies of both pointers. raw.get() is a bare pointer, and the captured shared
  // pointer keeps it valid on the other thread.
  auto work = [p, raw, name] { return providerContent(p, raw.get(), name); };
  reply(co_await async::RunBlocking(std::move(work)));
}

asio::awaitable<void> geoTask(std::string data, std::function<void(std::string)> reply) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  std::string type, name;
  if (!j.is_discarded() && j.is_object()) {
    type = textField(j, "geo-type");
    name = textField(j, "geo-name");
  }
  // The download blocks, so it runs through RunBlocking instead of occupying the executor.
  // Unparsable data leaves both texts empty, which matches no geo type, and nothing is downloaded.
  auto work = [type, name] { return updateGeoData(type, name); };
  reply(co_await async::RunBlocking(std::move(work)));
}

}  // namespace

ProviderTable currentProviders() {
  ProviderTable table;
  if (auto tables = tunnel::CurrentTables()) {
    for (const auto& [name, p] : tables->proxyProviders) table[name] = p;
  }
  // Rule providers are added second, so if a proxy provider and a rule provider share a name, the
  // rule provider is the one kept.
  for (const auto& [name, p] : tunnel::RuleProviders()) table[name] = p;
  return table;
}

Result<std::string> toExternalProvider(const ProviderPtr& p) {
  BK_TRY(externalProvider_ e, describe(p));
  std::string out;
  text::JsonWriter w(out);
  writeExternal(w, e);
  return out;
}

// p is a reference, so the caller must keep its pointer alive until this coroutine finishes;
// sideLoadTask does so by awaiting it with a local variable.
asio::awaitable<Status> sideUpdateExternalProvider(const ProviderPtr& p, std::string content) {
  if (auto set = std::dynamic_pointer_cast<provider::ProxySetProvider>(p)) {
    co_return co_await set->SideUpdate(std::move(content));
  }
  if (auto rs = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) {
    std::vector<std::uint8_t> bytes(content.begin(), content.end());
    co_return co_await rs->SideUpdate(std::move(bytes));
  }
  // Inline providers take their content from the configuration, so the given text is dropped and
  // the call still succeeds.
  if (dynamic_cast<provider::InlineProvider*>(p.get()) || dynamic_cast<rules::provider::InlineProvider*>(p.get())) {
    co_return Ok();
  }
  co_return Fail("not external provider");
}

Result<std::string> marshalInlineProviderContent(const ::bk::config::RawConfig* raw, const std::string& name) {
  if (!raw) return Fail("provider content is empty");
  auto it = raw->proxy_providers.find(name);
  if (it == raw->proxy_providers.end()) return Fail("provider content is empty");
  const structure::Value* payload = it->second.Find("payload");
  if (!payload || payload->IsNull()) return Fail("provider content is empty");
  if (payload->IsList()) return provider::RenderProxiesDocument(payload->AsList());
  // A payload that is a single value is wrapped as a list of one, giving the same document form as
  // a real list.
  return provider::RenderProxiesDocument({*payload});
}

// p must not be null. Reasons for failure come back in the same string as content, and raw matters
// only for inline providers, which have no file to read.
std::string providerContent(const ProviderPtr& p, const ::bk::config::RawConfig* raw, const std::string& name) {
  if (p->VehicleType() == VehicleType::Inline) {
    auto text = marshalInlineProviderContent(raw, name);
    return text ? *text : text.error().Message();
  }
  auto described = describe(p);
  if (!described || described->path.empty()) return "provider path is empty";
  auto bytes = readWholeFile(described->path);
  if (!bytes) return fmt::format("read file error: {}", bytes.error().Message());
  if (auto* rs = dynamic_cast<rules::provider::RuleSetProvider*>(p.get())) {
    std::string lines;
    std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    // Succeeds when the file can be turned into rule lines, which are then shown as text.
    // Otherwise control falls through and the file's bytes are returned unchanged.
    if (rules::provider::ConvertToKrs(span, rs->Behavior(), constant::provider::RuleFormat::KrsRule, lines)) {
      return lines;
    }
  }
  return std::move(*bytes);
}

std::string handleGetExternalProviders() {
  if (!coreInitialised.load()) return "[]";
  auto table = currentProviders();
  {
    std::lock_guard lk(externalProvidersMu);
    // The whole table is stored, including entries that describe refuses and the answer omits.
    // Before the core is initialised the function returns earlier and leaves the stored table as
    // it was.
    externalProviders = table;
  }
  std::vector<externalProvider_> list;
  for (const auto& [_, p] : table) {
    if (auto e = describe(p)) list.push_back(std::move(*e));
  }
  // Sorting by name keeps the answer's order independent of how the table is iterated.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out;
  text::JsonWriter w(out);
  w.BeginArray();
  for (const auto& e : list) writeExternal(w, e);
  w.EndArray();
  return out;
}

std::string handleGetExternalProvider(const std::string& name) {
  auto p = externalProvider(name);
  if (!p) return "";
  auto out = toExternalProvider(p);
  return out ? *out : std::string();
}

std::string updateGeoData(const std::string& geoType, const std::string& geoName) {
  // Stays null for an unrecognised type, and the function then returns an empty text without
  // touching the disk.
  Status (*download)(const std::string&) = nullptr;
  if (geoType == "MMDB") download = component::updater::UpdateMMDBWithPath;
  if (geoType == "GeoSite") download = component::updater::UpdateGeoSiteWithPath;
  if (geoType == "ASN") download = component::updater::UpdateASNWithPath;
  if (!download) return "";
  // The app names the file: it must stay inside the safe directories. The
  // updater writes a temporary file beside it (created exclusively, so no
  // link is followed) and renames it over the name.
  std::string path = constant::Path().Resolve(geoName);
  if (!constant::Path().IsSafePath(path)) return constant::Path().ErrNotSafePath(path).Message();
  Status st = download(path);
  if (!st) return st.error().Message();
  // Done only after a successful download, since cached GeoSite data would otherwise still come
  // from the replaced file.
  if (geoType == "GeoSite") component::geodata::ClearGeoSiteCache();
  return "";
}

void installProviderHandlers() {
  registerHandler("getExternalProviders", [](const Call& c) -> asio::awaitable<void> {
    // Holding setupMu while answering keeps the listing from seeing providers halfway through a
    // setup.
    auto guard = co_await setupMu().Lock();
    c.answer(handleGetExternalProviders());
  });
  registerHandler("getExternalProvider", [](const Call& c) -> asio::awaitable<void> {
    auto guard = co_await setupMu().Lock();
    c.answer(handleGetExternalProvider(c.text()));
  });
  registerHandler("updateExternalProvider", [](const Call& c) -> asio::awaitable<void> {
    // The text and the reply are taken from the call here and become the task's own parameters,
    // because the task may outlive the reference c. The handler finishes at once, whatever time
    // the update takes.
    async::Spawn(async::Runtime::Default().NextExecutor(), updateTask(c.text(), c.reply()));
    co_return;
  });
  registerHandler("sideLoadExternalProvider", [](const Call& c) -> asio::awaitable<void> {
    async::Spawn(async::Runtime::Default().NextExecutor(), sideLoadTask(c.text(), c.reply()));
    co_return;
  });
  registerHandler("parseExternalProviderContent", [](const Call& c) -> asio::awaitable<void> {
    async::Spawn(async::Runtime::Default().NextExecutor(), contentTask(c.text(), c.reply()));
    co_return;
  });
  registerHandler("updateGeoData", [](const Call& c) -> asio::awaitable<void> {
    async::Spawn(async::Runtime::Default().NextExecutor(), geoTask(c.text(), c.reply()));
    co_return;
  });
}

}  // namespace bk::core
