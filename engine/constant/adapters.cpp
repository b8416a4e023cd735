/*
 * Writes latency samples and proxy states as JSON, with one template per struct serving both
 * nlohmann object types.
 */
#include "engine/constant/adapters.h"

#include "engine/common/text/time_format.h"

#include <nlohmann/json.hpp>

namespace bk::constant {

namespace {

template <class Json>
void HistoryJson(Json& j, const DelayHistory& h) {
  j = Json::object();
  // ordered_json keeps this order, time then delay, while plain json sorts its keys.
  j["time"] = text::FormatRFC3339Nano(h.Time);
  j["delay"] = h.Delay;
}

template <class Json>
void StateJson(Json& j, const ProxyState& s) {
  j = Json::object();
  j["alive"] = s.Alive;
  // Starting from an array makes an empty history come out as [] and not null.
  Json hist = Json::array();
  for (const auto& h : s.History) {
    Json e;
    HistoryJson(e, h);
    hist.push_back(std::move(e));
  }
  j["history"] = std::move(hist);
}

}  // namespace

void to_json(nlohmann::json& j, const DelayHistory& h) { HistoryJson(j, h); }
void to_json(nlohmann::ordered_json& j, const DelayHistory& h) { HistoryJson(j, h); }
void to_json(nlohmann::json& j, const ProxyState& s) { StateJson(j, s); }
void to_json(nlohmann::ordered_json& j, const ProxyState& s) { StateJson(j, s); }

}  // namespace bk::constant
