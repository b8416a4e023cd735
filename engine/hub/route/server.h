// The controller's servers: plain HTTP on TCP, HTTPS (HTTP/1.1 and HTTP/2)
// on a second TCP address, and HTTP on a unix socket, all serving one
// route table.
#pragma once

#include "engine/hub/route/cors.h"
#include "engine/hub/route/router.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace bk::hub::route {

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::int64_t RoutingMark = 0;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
};

// Limits of every server (not part of the settings): a slow or idle client
// cannot hold a connection for ever, nor send an unbounded body.
struct Limits {
  std::chrono::nanoseconds HeaderTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  std::size_t MaxBody = 16 << 20;
  std::size_t MaxHeader = 64 << 10;
};
void SetLimits(Limits l);
Limits GetLimits();

// Closes the running servers and starts those whose address is set, each
// kind in its own task; returns at once.
void ReCreateServer(Config cfg);
// The same, finishing when every kind has been closed and (re)started.
awaitable<void> ReCreateServerAndWait(Config cfg);
// Bound address of a running server ("" when none): "plain", "tls", "unix".
std::string ServerAddress(std::string_view kind);
// Closes every server (shutdown, tests).
awaitable<void> CloseServers();

// The UI directory served below "/ui/"; set by the apply step.
void SetUIPath(std::string dir);
std::string UIPath();

std::shared_ptr<Router> router(bool is_debug, const std::string& secret, const std::string& doh_path,
                               const Cors& cors);

// Answers one buffered request through handler (tests, HTTP/2).
class BufferedWriter : public ResponseWriter {
 public:
  awaitable<bk::Status> Flush() override;
  Result<RawConnPtr> Hijack() override;
};

}  // namespace bk::hub::route
