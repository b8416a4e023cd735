/*
 * Builds the middlewares that check a request's origin or secret before a handler sees it. Each
 * factory moves its settings into a coroutine that either answers through the writer and returns,
 * or awaits next to pass the request on. The settings live in the closure, so a Middleware has to
 * outlive the requests running through it. Star patterns count for the CORS answers but not for
 * the cross-origin guard.
 */
#include "engine/hub/route/cors.h"

#include "engine/hub/route/render.h"

#include <boost/algorithm/string.hpp>

namespace bk::hub::route {
namespace {

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kHeaders[] = {"content-type", "authorization", "origin"};

// An empty list means every origin, just as a "*" entry does.
bool AllowsAll(const std::vector<std::string>& origins) {
  return origins.empty() || std::find(origins.begin(), origins.end(), "*") != origins.end();
}

bool OriginAllowed(const std::vector<std::string>& origins, std::string_view origin) {
  if (AllowsAll(origins)) return true;
  for (const auto& o : origins)
    if (OriginMatches(o, origin)) return true;
  return false;
}

}  // namespace

// The length test keeps prefix and suffix from overlapping: "ab*ba" needs at least four
// characters, so "aba" is refused although it starts with "ab" and ends with "ba". A second star
// would be compared literally.
bool OriginMatches(std::string_view pattern, std::string_view origin) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return boost::iequals(pattern, origin);
  auto prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  if (origin.size() < prefix.size() + suffix.size()) return false;
  return boost::iequals(origin.substr(0, prefix.size()), prefix) &&
         boost::iequals(origin.substr(origin.size() - suffix.size()), suffix);
}

Middleware CorsMiddleware(Cors cors) {
  return [cors = std::move(cors)](Request& req, ResponseWriter& w, const Handler& next) -> awaitable<void> {
    auto origin = req.Header("Origin");
    bool preflight = req.method == "OPTIONS" && req.HasHeader("Access-Control-Request-Method");
    if (preflight) {
      w.Headers().insert("Vary", "Origin");
      w.Headers().insert("Vary", "Access-Control-Request-Method");
      w.Headers().insert("Vary", "Access-Control-Request-Headers");
      if (cors.AllowPrivateNetwork) w.Headers().insert("Vary", "Access-Control-Request-Private-Network");
      w.WriteHeader(http::status::ok);
      // From here on a refusal is a plain return: the status stays 200, and the browser blocks the
      // request because the allow headers are absent.
      if (origin.empty() || !OriginAllowed(cors.AllowOrigins, origin)) co_return;
      auto method = boost::to_upper_copy(req.Header("Access-Control-Request-Method"));
      if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) co_return;
      std::vector<std::string> asked;
      auto hdrs = req.Header("Access-Control-Request-Headers");
      boost::split(asked, hdrs, boost::is_any_of(","));
      std::string allowed;
      for (auto& h : asked) {
        boost::trim(h);
        if (h.empty()) continue;
        auto lower = boost::to_lower_copy(h);
        // One header outside the list refuses the whole preflight. Empty items are skipped, so
        // "Content-Type, ,Origin" yields "content-type, origin".
        if (std::find(std::begin(kHeaders), std::end(kHeaders), lower) == std::end(kHeaders)) co_return;
        if (!allowed.empty()) allowed += ", ";
        allowed += lower;
      }
      w.SetHeader("Access-Control-Allow-Origin", AllowsAll(cors.AllowOrigins) ? std::string("*") : origin);
      w.SetHeader("Access-Control-Allow-Methods", method);
      if (!allowed.empty()) w.SetHeader("Access-Control-Allow-Headers", allowed);
      w.SetHeader("Access-Control-Max-Age", "300");
      if (cors.AllowPrivateNetwork && req.Header("Access-Control-Request-Private-Network") == "true")
        w.SetHeader("Access-Control-Allow-Private-Network", "true");
      co_return;
    }
    // Added even when no origin is allowed, because a cache must not reuse this answer for a
    // request with another Origin.
    w.Headers().insert("Vary", "Origin");
    // A foreign origin still reaches next; it only lacks the header that lets a script read the
    // answer.
    if (!origin.empty() && OriginAllowed(cors.AllowOrigins, origin))
      w.SetHeader("Access-Control-Allow-Origin", AllowsAll(cors.AllowOrigins) ? std::string("*") : origin);
    co_await next(req, w);
  };
}

Middleware authentication(std::string secret) {
  return [secret = std::move(secret)](Request& req, ResponseWriter& w, const Handler& next) -> awaitable<void> {
    bool pass = false;
    auto token = req.Query("token");
    // The query token counts only for a websocket upgrade, since browser scripts cannot set
    // Authorization there. Once it is present, the header is not consulted.
    if (req.Header("Upgrade") == "websocket" && !token.empty()) {
      pass = safeEqual(token, secret);
    } else {
      auto auth = req.Header("Authorization");
      auto sp = auth.find(' ');
      // "Bearer abc" splits at offset 6 into the scheme, compared case-sensitively, and "abc".
      // Further spaces stay part of the secret.
      pass = sp != std::string::npos && std::string_view(auth).substr(0, sp) == "Bearer" &&
             safeEqual(std::string_view(auth).substr(sp + 1), secret);
    }
    if (!pass) {
      RenderError(w, http::status::unauthorized, kErrUnauthorized);
      co_return;
    }
    co_await next(req, w);
  };
}

Middleware CrossOriginGuard(std::vector<std::string> allow_origins) {
  return [origins = std::move(allow_origins)](Request& req, ResponseWriter& w,
                                              const Handler& next) -> awaitable<void> {
    bool safe_method = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    auto origin = req.Header("Origin");
    // Requests without an Origin pass, which lets clients other than browsers through.
    if (!safe_method && !origin.empty()) {
      // Same origin: the Origin's authority is the Host the request went to.
      std::string_view o = origin;
      auto scheme = o.find("://");
      // The authority keeps its port, so another port on the same host is foreign. An Origin of
      // "null" has no "://" and is compared whole.
      std::string_view authority = scheme == std::string_view::npos ? o : o.substr(scheme + 3);
      bool same = boost::iequals(authority, req.Header("Host"));
      bool listed = false;
      for (const auto& a : origins)
        if (a != "*" && a.find('*') == std::string::npos && boost::iequals(a, origin)) listed = true;
      if (!same && !listed) {
        RenderError(w, http::status::forbidden, "cross-origin request refused");
        co_return;
      }
    }
    co_await next(req, w);
  };
}

}  // namespace bk::hub::route
