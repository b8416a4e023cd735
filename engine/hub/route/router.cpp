/*
 * Picks the handler for a request path and runs it behind its middleware. Patterns and paths are
 * split into segments; Dispatch scores the entries that match and takes the best one. A mounted
 * router gets the rest of the path and repeats the same steps on it. Serve puts the router's own
 * middleware around Dispatch, and so also around its 404 and 405 answers.
 */
#include "engine/hub/route/router.h"

#include "engine/hub/route/render.h"

namespace bk::hub::route {
namespace {

// Empty segments are kept: "/x" gives {"x"}, "/x/" gives {"x", ""} and "/" gives {""}.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsParam(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

struct Found {
  std::vector<int> score;
  std::map<std::string, std::string, std::less<>> params;
  std::string rest;  // for mounts
};

// Matches segs against a pattern; mount patterns match a prefix.
std::optional<Found> MatchSegs(const std::vector<std::string>& pat, const std::vector<std::string>& segs, bool mount) {
  Found f;
  std::size_t i = 0;
  for (; i < pat.size(); ++i) {
    const auto& p = pat[i];
    // "/x/*" serves "/x/" and below, not "/x".
    if (p == "*" && i + 1 == pat.size() && !mount && i < segs.size()) {
      std::string rest;
      for (std::size_t j = i; j < segs.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest += segs[j];
      }
      f.params["*"] = rest;
      f.score.push_back(1);
      return f;
    }
    if (i >= segs.size()) return std::nullopt;
    if (IsParam(p)) {
      if (segs[i].empty()) return std::nullopt;
      f.params[p.substr(1, p.size() - 2)] = segs[i];
      f.score.push_back(2);
    } else if (p == segs[i]) {
      f.score.push_back(3);
    } else {
      return std::nullopt;
    }
  }
  if (mount) {
    std::string rest = "/";
    for (std::size_t j = i; j < segs.size(); ++j) {
      if (j > i) rest.push_back('/');
      rest += segs[j];
    }
    f.rest = rest;
    f.score.push_back(1);
    return f;
  }
  if (i != segs.size()) return std::nullopt;
  return f;
}

}  // namespace

void Router::Handle(std::string method, std::string_view pattern, Handler h) {
  entries_.push_back(Entry{std::move(method), Split(pattern), std::move(h), nullptr, {}});
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  auto segs = Split(prefix);
  // Drops the last empty segment, so the prefix "/" becomes an empty pattern that matches any
  // path.
  if (!segs.empty() && segs.back().empty()) segs.pop_back();
  entries_.push_back(Entry{"", std::move(segs), nullptr, std::move(sub), {}});
}

void Router::Group(std::vector<Middleware> mws, const std::function<void(Router&)>& fn) {
  Router g;
  fn(g);
  for (auto& e : g.entries_) {
    // The group's middleware goes in front of what a nested group has already put on the entry.
    std::vector<Middleware> all = mws;
    all.insert(all.end(), e.mws.begin(), e.mws.end());
    e.mws = std::move(all);
    entries_.push_back(std::move(e));
  }
}

awaitable<void> RunChain(const std::vector<Middleware>& mws, std::size_t i, const Handler& h, Request& req,
                         ResponseWriter& w) {
  if (i == mws.size()) {
    co_await h(req, w);
    co_return;
  }
  // next refers to this frame's arguments, so a middleware must await it before finishing and must
  // not keep it.
  Handler next = [&mws, i, &h](Request& r, ResponseWriter& rw) -> awaitable<void> {
    co_await RunChain(mws, i + 1, h, r, rw);
  };
  co_await mws[i](req, w, next);
}

awaitable<void> Router::Serve(Request& req, ResponseWriter& w) {
  Handler inner = [this](Request& r, ResponseWriter& rw) -> awaitable<void> { co_await Dispatch(r, rw); };
  co_await RunChain(use_, 0, inner, req, w);
}

Handler Router::AsHandler() {
  // The returned handler keeps the router alive through self; the router must already be owned by
  // a shared_ptr.
  auto self = shared_from_this();
  return [self](Request& r, ResponseWriter& w) -> awaitable<void> { co_await self->Serve(r, w); };
}

awaitable<void> Router::Dispatch(Request& req, ResponseWriter& w) {
  auto segs = Split(req.path);
  const Entry* best = nullptr;
  std::optional<Found> bestFound;
  bool pathMatched = false;
  for (const auto& e : entries_) {
    auto f = MatchSegs(e.segs, segs, e.sub != nullptr);
    if (!f) continue;
    pathMatched = true;
    // The path has been noted as matched by now, so a wrong method alone ends in 405 rather than
    // 404.
    if (!e.sub && !e.method.empty() && e.method != req.method) continue;
    // On equal scores the entry added first stays.
    if (!bestFound || f->score > bestFound->score) {
      best = &e;
      bestFound = std::move(f);
    }
  }
  if (!best) {
    if (pathMatched) {
      w.WriteHeader(http::status::method_not_allowed);
    } else {
      w.WriteHeader(http::status::not_found);
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.Write("404 page not found\n");
    }
    co_return;
  }
  for (auto& [k, v] : bestFound->params) req.params[k] = v;
  if (best->sub) {
    std::string saved = std::move(req.path);
    // The sub-router matches on the rest alone: below "/rules", "/rules/disable" becomes
    // "/disable". The full path is put back once the chain returns.
    req.path = bestFound->rest;
    auto sub = best->sub;
    Handler h = [sub](Request& r, ResponseWriter& rw) -> awaitable<void> { co_await sub->Serve(r, rw); };
    co_await RunChain(best->mws, 0, h, req, w);
    req.path = std::move(saved);
    co_return;
  }
  co_await RunChain(best->mws, 0, best->handler, req, w);
}

}  // namespace bk::hub::route
