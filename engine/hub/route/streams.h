// The top-level handlers: hello, version and the traffic, memory and log
// streams, plus the sink that sends stream messages over WebSocket or a
// chunked HTTP answer.
#pragma once

#include "engine/hub/route/http.h"

namespace bk::hub::route {

// One stream's output: each message is one WebSocket text frame, or one
// flushed piece of a chunked HTTP answer.
class StreamSink {
 public:
  // Upgrades when the request asks for WebSocket; nullopt when the upgrade
  // failed (its answer is written).
  static awaitable<std::optional<StreamSink>> Open(Request& req, ResponseWriter& w);
  awaitable<Status> Send(std::string_view message);

 private:
  StreamSink(ResponseWriter& w, RawConnPtr ws) : w_(&w), ws_(std::move(ws)) {}
  ResponseWriter* w_;
  RawConnPtr ws_;
};

awaitable<void> hello(Request& req, ResponseWriter& w);
awaitable<void> version(Request& req, ResponseWriter& w);
awaitable<void> traffic(Request& req, ResponseWriter& w);
awaitable<void> memory(Request& req, ResponseWriter& w);
awaitable<void> getLogs(Request& req, ResponseWriter& w);

}  // namespace bk::hub::route
