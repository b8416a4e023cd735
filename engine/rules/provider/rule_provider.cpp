/*
 * Implements the two provider kinds, one with a fixed inline payload and one fed by a fetcher. For
 * the latter, the fetcher runs the parser on new content and passes the finished strategy to a
 * hook, which publishes it to the matching side and then posts the global listener call to the
 * runtime. The hook reaches the provider through the shared Self cell under its mutex, since the
 * fetcher can outlive the provider. Coroutines that wait on the fetcher hold their own reference
 * to it.
 */
#include "engine/rules/provider/rule_provider.h"

#include "engine/common/async/runtime.h"
#include "engine/common/text/time_format.h"
#include "engine/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <mutex>

namespace bk::rules::provider {
namespace {

// An atomic shared pointer: a hook that has loaded the listener keeps it alive even if
// SetRuleUpdateNotifier replaces it meanwhile.
std::atomic<std::shared_ptr<const std::function<void(const constant::provider::RuleProviderPtr&)>>> g_notify;

std::string ProviderJSON(RuleBehavior b, std::string_view format, const std::string& name, std::int64_t count,
                         constant::provider::VehicleType vt, SysTime at, const std::vector<std::string>* payload) {
  nlohmann::ordered_json j;
  j["behavior"] = std::string(constant::provider::String(b));
  j["format"] = std::string(format);
  j["name"] = name;
  j["ruleCount"] = count;
  j["type"] = "Rule";
  j["vehicleType"] = std::string(constant::provider::String(vt));
  j["updatedAt"] = text::FormatRFC3339Nano(at);
  // A null or empty payload leaves the key out altogether.
  if (payload != nullptr && !payload->empty()) j["payload"] = *payload;
  return j.dump();
}

}  // namespace

void SetRuleUpdateNotifier(std::function<void(const constant::provider::RuleProviderPtr&)> f) {
  // An empty function is stored as null, which the hook tests for; wrapping it would make the
  // later call throw.
  g_notify.store(f ? std::make_shared<const std::function<void(const constant::provider::RuleProviderPtr&)>>(std::move(f))
                   : nullptr);
}

// The base is initialised before the members, so the payload is parsed while still intact and only
// then moved into payload_.
InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               const common::ParseRuleFunc& parse)
    : BaseProvider(behavior, RulesParseInline(payload, NewStrategy(behavior, parse))),
      name_(std::move(name)),
      payload_(std::move(payload)),
      update_at_(DefaultClock().Now().time_since_epoch().count()) {}

// The rules are fixed at construction, so an update moves nothing but the timestamp.
awaitable<Status> InlineProvider::Update() {
  update_at_.store(DefaultClock().Now().time_since_epoch().count());
  co_return Ok();
}

std::string InlineProvider::MarshalJSON() const {
  return ProviderJSON(Behavior(), "", name_, Count(), VehicleType(), UpdatedAt(), &payload_);
}

// The fetcher's hook reaches the provider through this cell, which the
// provider empties when it dies: a load in flight may outlive it.
struct RuleSetProvider::Self {
  // Held by the hook while it publishes and by the destructor while it clears the pointer, so the
  // provider cannot go away in the middle of a publish.
  std::mutex mu;
  RuleSetProvider* provider = nullptr;
};

namespace {

Status AsStatus(const Result<RuleSetProvider::RuleFetcher::Loaded>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Takes the fetcher by value: the coroutine frame then owns a reference for as long as the load is
// suspended.
awaitable<Status> RunInitial(std::shared_ptr<RuleSetProvider::RuleFetcher> f) {
  auto r = co_await f->Initial();
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

}  // namespace

// A non-empty payload gives starting rules that match until the first load replaces them. The base
// initialiser uses parse before it is moved into parse_.
RuleSetProvider::RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                 std::chrono::seconds interval, constant::provider::VehiclePtr vehicle,
                                 BundleFile bundle, common::ParseRuleFunc parse,
                                 const std::vector<std::string>& payload)
    : BaseProvider(behavior, payload.empty() ? NewStrategy(behavior, parse)
                                             : RulesParseInline(payload, NewStrategy(behavior, parse))),
      name_(std::move(name)),
      format_(format),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      parse_(std::move(parse)),
      self_(std::make_shared<Self>()) {
  self_->provider = this;
  // Captures copies and not this, because a load may still be parsing after the provider is gone.
  // A new strategy is built per load, so the one in use is never changed.
  RuleFetcher::Parser parser = [behavior, format, parse = parse_](std::string_view content) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    return RulesParse(bytes, NewStrategy(behavior, parse), format);
  };
  RuleFetcher::OnUpdate hook = [self = self_](RuleStrategyPtr s) {
    // Declared outside the locked block on purpose: if this becomes the last reference, releasing
    // it runs the destructor, which takes the same mutex and would deadlock under the lock.
    std::shared_ptr<RuleSetProvider> strong;
    {
      std::lock_guard lock(self->mu);
      if (self->provider == nullptr) return;
      self->provider->Publish(std::move(s));
      // Gives null when no shared owner is left. The rules are then published but no listener is
      // told.
      strong = self->provider->weak_from_this().lock();
    }
    const auto notify = g_notify.load();
    if (!notify || !strong) return;
    // Listeners run on a task of their own: a slow one never holds up a load.
    boost::asio::post(async::Runtime::Default().NextExecutor(),
                      [notify, strong = std::move(strong)] { (*notify)(strong); });
  };
  RuleFetcher::BundleOpener opener;
  if (bundle) {
    opener = [bundle = std::move(bundle)]() -> Result<RuleFetcher::BundleContent> {
      BK_TRY(auto entry, bundle());
      return RuleFetcher::BundleContent{std::move(entry.data), entry.mod_time};
    };
  }
  // Built last, since it takes over the parser, hook and opener prepared above.
  fetcher_ = std::make_shared<RuleFetcher>(name_, std::chrono::duration_cast<Duration>(interval_), vehicle_,
                                           std::move(parser), std::move(hook), std::move(opener));
}

RuleSetProvider::~RuleSetProvider() {
  {
    // The pointer is cleared before the fetcher is closed, so a load that finishes in between
    // finds null and drops its result.
    std::lock_guard lock(self_->mu);
    self_->provider = nullptr;
  }
  fetcher_->Close();
}

void RuleSetProvider::Close() { fetcher_->Close(); }

// Only returns the new strategy; nothing is published, so it can serve to check content.
Result<RuleStrategyPtr> RuleSetProvider::Parse(std::span<const std::uint8_t> content) const {
  return RulesParse(content, NewStrategy(Behavior(), parse_), format_);
}

awaitable<Status> RuleSetProvider::Initial() {
  // The pull loop and the file watch live on the runtime, not on whatever
  // context asked for the first load.
  auto ex = async::Runtime::Default().NextExecutor();
  // The caller merely waits: the load runs on the runtime's executor with its own fetcher
  // reference, and no member is touched after the wait.
  Status st = co_await boost::asio::co_spawn(ex, RunInitial(fetcher_), boost::asio::use_awaitable);
  co_return st;
}

awaitable<Status> RuleSetProvider::Update() {
  // The local copy keeps the fetcher alive across the suspension even if the provider is released;
  // nothing after the wait uses a member.
  auto f = fetcher_;
  auto r = co_await f->Update();
  co_return AsStatus(r);
}

awaitable<Status> RuleSetProvider::SideUpdate(std::vector<std::uint8_t> content) {
  auto f = fetcher_;
  auto r = co_await f->SideUpdate(std::string(content.begin(), content.end()));
  co_return AsStatus(r);
}

std::string RuleSetProvider::MarshalJSON() const {
  return ProviderJSON(Behavior(), constant::provider::String(format_), name_, Count(), VehicleType(), UpdatedAt(),
                      nullptr);
}

}  // namespace bk::rules::provider
