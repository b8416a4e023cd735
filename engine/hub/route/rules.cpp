/*
 * Lists the engine's rules as JSON and switches single rules on or off. Both handlers take the
 * list from GetSource() without a null check, relying on the guard MountResources puts in front of
 * them. The index shown in the listing is the rule's position in that list, and the PATCH body
 * uses it as its key.
 */
#include "engine/common/text/time_format.h"
#include "engine/constant/rule_type.h"
#include "engine/hub/route/decode.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"
#include "engine/hub/route/source.h"

#include <charconv>

namespace bk::hub::route {
namespace {

using ojson = nlohmann::ordered_json;

// Times never set read as the epoch; they are written as the zero time.
std::string RuleTime(SysTime t) {
  if (t == SysTime{}) return "0001-01-01T00:00:00Z";
  return text::FormatRFC3339Nano(t);
}

awaitable<void> getRules(Request&, ResponseWriter& w) {
  auto rules = GetSource()->Rules();
  ojson list = ojson::array();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto rule = rules[i];
    ojson e;
    e["index"] = i;
    e["type"] = std::string(constant::String(rule->RuleType()));
    e["payload"] = rule->Payload();
    e["proxy"] = rule->Adapter();
    // Stays -1 unless the rule is of type GeoIP or GeoSite and also a RuleGroup.
    e["size"] = -1;
    if (auto wrapped = std::dynamic_pointer_cast<constant::RuleWrapper>(rule)) {
      ojson extra;
      extra["disabled"] = wrapped->IsDisabled();
      extra["hitCount"] = wrapped->HitCount();
      extra["hitAt"] = RuleTime(wrapped->HitAt());
      extra["missCount"] = wrapped->MissCount();
      extra["missAt"] = RuleTime(wrapped->MissAt());
      e["extra"] = std::move(extra);
      // The fields above come from the wrapper, but the size has to come from the rule inside it.
      // Only the local pointer changes, not the list.
      if (auto inner = wrapped->Unwrap()) rule = inner;
    }
    auto t = rule->RuleType();
    if (t == constant::RuleType::GeoIP || t == constant::RuleType::GeoSite) {
      if (auto g = std::dynamic_pointer_cast<constant::RuleGroup>(rule)) e["size"] = g->GetRecodeSize();
    }
    list.push_back(std::move(e));
  }
  ojson j;
  j["rules"] = std::move(list);
  RenderJSON(w, j);
  co_return;
}

awaitable<void> disableRules(Request& req, ResponseWriter& w) {
  auto body = DecodeBody(req.body);
  // Collected first and applied only when the whole body is valid, so one bad entry leaves all
  // rules unchanged.
  std::vector<std::pair<std::int64_t, bool>> changes;
  bool ok = body && body->is_object();
  if (ok) {
    for (auto& [k, v] : body->items()) {
      std::int64_t idx = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
      // The whole key must be a number: "3x" stops early and " 3" does not parse, so both are
      // refused.
      if (ec != std::errc() || p != k.data() + k.size() || !v.is_boolean()) {
        ok = false;
        break;
      }
      changes.emplace_back(idx, v.get<bool>());
    }
  }
  if (!ok) {
    RenderError(w, http::status::bad_request, kErrBadRequest);
    co_return;
  }
  auto rules = GetSource()->Rules();
  for (auto [idx, disabled] : changes) {
    // With three rules, {"0": true, "7": false} disables rule 0, skips 7 and still answers 204.
    if (idx < 0 || idx >= static_cast<std::int64_t>(rules.size())) continue;
    if (auto wrapped = std::dynamic_pointer_cast<constant::RuleWrapper>(rules[idx])) wrapped->SetDisabled(disabled);
  }
  NoContent(w);
}

}  // namespace

std::shared_ptr<Router> ruleRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/", getRules);
  r->Patch("/disable", disableRules);
  return r;
}

}  // namespace bk::hub::route
