// A small path router: patterns of "/"-separated segments where "{name}"
// takes one non-empty raw segment and a final "*" the rest; sub-routers
// mount below a fixed prefix. Matching works on the raw (still encoded)
// path, so "a%2Fb" stays one segment; a fixed segment beats a parameter.
#pragma once

#include "engine/hub/route/http.h"

#include <memory>
#include <string>
#include <vector>

namespace bk::hub::route {

class Router : public std::enable_shared_from_this<Router> {
 public:
  // Runs for every request the router sees, matched or not.
  void Use(Middleware m) { use_.push_back(std::move(m)); }
  // method "" serves every method.
  void Handle(std::string method, std::string_view pattern, Handler h);
  void Get(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void Post(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void Put(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void Patch(std::string_view p, Handler h) { Handle("PATCH", p, std::move(h)); }
  void Delete(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub);
  // Routes added by fn run behind mws, which run only when one of them
  // matched.
  void Group(std::vector<Middleware> mws, const std::function<void(Router&)>& fn);

  awaitable<void> Serve(Request& req, ResponseWriter& w);
  Handler AsHandler();

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segs;
    Handler handler;
    std::shared_ptr<Router> sub;
    std::vector<Middleware> mws;
  };
  awaitable<void> Dispatch(Request& req, ResponseWriter& w);

  std::vector<Middleware> use_;
  std::vector<Entry> entries_;
};

// Runs mws in order around h.
awaitable<void> RunChain(const std::vector<Middleware>& mws, std::size_t i, const Handler& h, Request& req,
                         ResponseWriter& w);

}  // namespace bk::hub::route
