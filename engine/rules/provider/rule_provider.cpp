#include "engine/rules/provider/rule_provider.h"

#include "engine/common/text/time_format.h"
#include "engine/component/resource/safe_write.h"
#include "engine/component/resource/vehicle.h"
#include "engine/log/log.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utime.h>

namespace bk::rules::provider {
namespace {

std::atomic<std::shared_ptr<const std::function<void(const constant::provider::RuleProviderPtr&)>>> g_notify;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::pair<std::string, SysTime>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  struct stat st{};
  SysTime mtime = DefaultClock().Now();
  if (::stat(path.c_str(), &st) == 0) {
    mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  return std::make_pair(ss.str(), mtime);
}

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
  if (payload != nullptr && !payload->empty()) j["payload"] = *payload;
  return j.dump();
}

}  // namespace

void SetRuleUpdateNotifier(std::function<void(const constant::provider::RuleProviderPtr&)> f) {
  g_notify.store(f ? std::make_shared<const std::function<void(const constant::provider::RuleProviderPtr&)>>(std::move(f))
                   : nullptr);
}

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               const common::ParseRuleFunc& parse)
    : BaseProvider(behavior, RulesParseInline(payload, NewStrategy(behavior, parse))),
      name_(std::move(name)),
      payload_(std::move(payload)),
      update_at_(DefaultClock().Now().time_since_epoch().count()) {}

awaitable<Status> InlineProvider::Update() {
  update_at_.store(DefaultClock().Now().time_since_epoch().count());
  co_return Ok();
}

std::string InlineProvider::MarshalJSON() const {
  return ProviderJSON(Behavior(), "", name_, Count(), VehicleType(), UpdatedAt(), &payload_);
}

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
      bundle_(std::move(bundle)),
      parse_(std::move(parse)) {}

Result<RuleStrategyPtr> RuleSetProvider::Parse(std::span<const std::uint8_t> content) const {
  return RulesParse(content, NewStrategy(Behavior(), parse_), format_);
}

void RuleSetProvider::Install(RuleStrategyPtr s, utils::HashType hash, SysTime at) {
  Publish(std::move(s));
  hash_.store(std::make_shared<const utils::HashType>(hash));
  update_at_.store(at.time_since_epoch().count());
}

awaitable<Status> RuleSetProvider::Initial() {
  if (auto file = ReadFile(vehicle_->Path())) {
    auto s = Parse(Bytes(file->first));
    if (s) {
      Install(std::move(*s), utils::MakeHash(file->first), file->second);
      co_return Ok();
    }
  }
  if (bundle_) {
    auto entry = bundle_();
    Result<RuleStrategyPtr> s = entry ? Parse(Bytes(entry->data)) : Fail(entry.error());
    if (s) {
      std::vector<std::uint8_t> data(entry->data.begin(), entry->data.end());
      if (auto w = co_await vehicle_->Write(std::move(data)); !w) {
        log::Warnln("[Provider] {} write bundle content error: {}", name_, w.error().Message());
      }
      Install(std::move(*s), utils::MakeHash(entry->data), entry->mod_time);
      log::Infoln("[Provider] {} extract successful from bundle file", name_);
      co_return Ok();
    }
    log::Warnln("[Provider] {} read bundle file error: {}", name_, s.error().Message());
  }
  auto st = co_await Update();
  co_return st;
}

awaitable<Status> RuleSetProvider::Update() {
  const std::shared_ptr<const utils::HashType> held = hash_.load();
  utils::HashType want;
  if (held != nullptr) want = *held;
  ContextPtr ctx = Context::Background();
  auto content = co_await vehicle_->Read(ctx, want);
  if (!content) co_return Fail(content.error());
  if (held != nullptr && content->hash.Equal(*held)) co_return Ok();
  auto s = Parse(std::span<const std::uint8_t>(content->data.data(), content->data.size()));
  if (!s) co_return Fail(s.error());
  if (vehicle_->Type() != constant::provider::VehicleType::File) {
    if (auto w = co_await vehicle_->Write(content->data); !w) co_return Fail(w.error());
  }
  Install(std::move(*s), content->hash, DefaultClock().Now());
  const auto notify = g_notify.load();
  if (auto self = weak_from_this().lock(); notify && self) (*notify)(self);
  co_return Ok();
}

awaitable<Status> RuleSetProvider::SideUpdate(std::vector<std::uint8_t> content) {
  const utils::HashType digest = utils::MakeHash(std::span<const std::uint8_t>(content.data(), content.size()));
  const std::shared_ptr<const utils::HashType> held = hash_.load();
  SysTime now = DefaultClock().Now();
  if (held != nullptr && digest.Equal(*held)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    struct utimbuf t {
      static_cast<time_t>(secs), static_cast<time_t>(secs)
    };
    (void)::utime(vehicle_->Path().c_str(), &t);
    update_at_.store(now.time_since_epoch().count());
    co_return Ok();
  }
  auto s = Parse(std::span<const std::uint8_t>(content.data(), content.size()));
  if (!s) co_return Fail(s.error());
  auto written = component::resource::SafeWrite(
      vehicle_->Path(), std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
      component::resource::kDownloadFileMode, true);
  if (!written) co_return Fail(written.error());
  Install(std::move(*s), digest, now);
  const auto notify = g_notify.load();
  if (auto self = weak_from_this().lock(); notify && self) (*notify)(self);
  co_return Ok();
}

std::string RuleSetProvider::MarshalJSON() const {
  return ProviderJSON(Behavior(), constant::provider::String(format_), name_, Count(), VehicleType(), UpdatedAt(),
                      nullptr);
}

}  // namespace bk::rules::provider
