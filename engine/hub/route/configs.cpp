/*
 * Serves the configuration resource: reads the general settings, reloads from a payload or a file,
 * patches single settings and updates the GEO databases. The handlers check the body themselves
 * and answer 400 before anything is applied. The work is done by the source from GetSource(); an
 * error it returns becomes the message of the reply, and success is 204 without a body.
 */
#include "engine/constant/path.h"
#include "engine/hub/route/decode.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"
#include "engine/hub/route/source.h"
#include "engine/log/log.h"

#include <boost/algorithm/string/join.hpp>

#include <set>

namespace bk::hub::route {
namespace {

using json = nlohmann::json;

// Keys of PATCH /configs with the JSON kinds they accept.
enum class Kind { Int, Bool, String, Object, StringList };

// patchConfigs drops a key that is not listed here without an error, so a new setting can be
// patched only once it has an entry.
const std::map<std::string, Kind, std::less<>>& PatchKeys() {
  static const std::map<std::string, Kind, std::less<>> k = {
      {"port", Kind::Int}, {"socks-port", Kind::Int}, {"redir-port", Kind::Int}, {"tproxy-port", Kind::Int},
      {"mixed-port", Kind::Int}, {"tun", Kind::Object}, {"tuic-server", Kind::Object},
      {"ss-config", Kind::String}, {"vmess-config", Kind::String}, {"tcptun-config", Kind::String},
      {"udptun-config", Kind::String}, {"allow-lan", Kind::Bool}, {"skip-auth-prefixes", Kind::StringList},
      {"lan-allowed-ips", Kind::StringList}, {"lan-disallowed-ips", Kind::StringList},
      {"bind-address", Kind::String}, {"mode", Kind::String}, {"log-level", Kind::String}, {"ipv6", Kind::Bool},
      {"sniffing", Kind::Bool}, {"tcp-concurrent", Kind::Bool}, {"find-process-mode", Kind::String},
      {"interface-name", Kind::String}};
  return k;
}

bool KindMatches(const json& v, Kind k) {
  // Null fits every kind because it means "not given"; patchConfigs then leaves the key out.
  if (v.is_null()) return true;
  switch (k) {
    case Kind::Int: return v.is_number_integer();
    case Kind::Bool: return v.is_boolean();
    case Kind::String: return v.is_string();
    case Kind::Object: return v.is_object();
    case Kind::StringList:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      // An empty list gets here too and is valid.
      return true;
  }
  return false;
}

// Enumerations are checked here so a bad value is a bad body, as a typed
// decoder would report it.
bool EnumValid(const std::string& key, const std::string& v) {
  static const std::set<std::string> modes = {"global", "rule", "direct"};
  static const std::set<std::string> levels = {"debug", "info", "warning", "error", "silent"};
  static const std::set<std::string> finds = {"always", "strict", "off"};
  // Compares in lower case, so "Global" passes; the value itself is handed on as it was written.
  // The unsigned char parameter matters, since tolower is undefined for negative values.
  auto lower = v;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (key == "mode") return modes.count(lower) > 0;
  if (key == "log-level") return levels.count(lower) > 0;
  if (key == "find-process-mode") return finds.count(lower) > 0;
  return true;
}

awaitable<void> getConfigs(Request&, ResponseWriter& w) {
  RenderJSON(w, GetSource()->GetGeneral());
  co_return;
}

awaitable<void> updateConfigs(Request& req, ResponseWriter& w) {
  auto body = DecodeBody(req.body);
  // A missing or null path or payload is fine and later counts as empty; any other non-string type
  // makes the body invalid.
  if (!body || !body->is_object() || (body->contains("path") && !(*body)["path"].is_string() && !(*body)["path"].is_null()) ||
      (body->contains("payload") && !(*body)["payload"].is_string() && !(*body)["payload"].is_null())) {
    RenderError(w, http::status::bad_request, kErrBadRequest);
    co_return;
  }
  bool force = req.Query("force") == "true";
  // value() gives null for a missing key, so the second lookup runs only when the key holds a
  // string.
  std::string payload = body->value("payload", json()).is_string() ? (*body)["payload"].get<std::string>() : "";
  std::string path = body->value("path", json()).is_string() ? (*body)["path"].get<std::string>() : "";
  auto src = GetSource();
  Status st = Ok();
  // A payload wins, and the path beside it is then not even checked.
  if (!payload.empty()) {
    st = co_await src->ApplyPayload(std::move(payload), force);
  } else {
    if (path.empty()) {
      // The engine's own file skips the checks below, which apply to paths named by the client.
      path = src->ConfigFilePath();
    } else {
      // front() is valid here because the empty path was handled above.
      if (path.front() != '/') {
        RenderError(w, http::status::bad_request, "path is not a absolute path");
        co_return;
      }
      const auto& paths = constant::Path();
      if (!paths.IsSafePath(path)) {
        auto roots = paths.SafePaths();  // the home directory first
        RenderError(w, http::status::bad_request,
                    fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]", path,
                                boost::algorithm::join(roots, " ")));
        co_return;
      }
    }
    st = co_await src->ApplyFile(std::move(path), force);
  }
  if (!st) {
    RenderError(w, http::status::bad_request, st.error().Message());
    co_return;
  }
  NoContent(w);
}

// Builds the whole patch before handing it on, so one bad value stops all of it:
// {"port":80,"mode":"fast"} gives 400 and leaves the port alone.
awaitable<void> patchConfigs(Request& req, ResponseWriter& w) {
  auto body = DecodeBody(req.body);
  bool ok = body && body->is_object();
  json patch = json::object();
  if (ok) {
    for (auto& [k, v] : body->items()) {
      auto it = PatchKeys().find(k);
      if (it == PatchKeys().end()) continue;  // unknown keys are ignored
      if (!KindMatches(v, it->second) || (v.is_string() && !EnumValid(k, v.get<std::string>()))) {
        ok = false;
        break;
      }
      if (!v.is_null()) patch[k] = v;
    }
  }
  if (!ok) {
    RenderError(w, http::status::bad_request, kErrBadRequest);
    co_return;
  }
  // An empty patch is passed on as well, and the answer is still 204.
  co_await GetSource()->PatchConfigs(std::move(patch));
  NoContent(w);
}

}  // namespace

// Sits outside the unnamed namespace so that other routers can bind it too. A failure here is not
// the client's doing, hence 500 and not 400.
awaitable<void> updateGeoDatabases(Request&, ResponseWriter& w) {
  auto st = co_await GetSource()->UpdateGeoDatabases();
  if (!st) {
    log::Errorln("[GEO] update GEO databases failed: {}", st.error().Message());
    RenderError(w, http::status::internal_server_error, st.error().Message());
    co_return;
  }
  NoContent(w);
}

std::shared_ptr<Router> configRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/", getConfigs);
  r->Put("/", updateConfigs);
  r->Patch("/", patchConfigs);
  r->Post("/geo", updateGeoDatabases);
  return r;
}

}  // namespace bk::hub::route
