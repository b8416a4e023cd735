// Starts a real peer program (nginx, danted, ss-server, ...) for an
// end-to-end test: a generated configuration in a temporary directory, a
// free loopback port, a wait until it accepts, its output kept for failure
// messages, and a bounded stop.
#pragma once

#include "engine/common/errors/error.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bk::support {

class NetNamespace;

struct PeerSpec {
  std::string name;  // for messages
  // The command; "{dir}", "{port}" and "{host}" are replaced in every
  // argument and in every file's content.
  std::vector<std::string> argv;
  // Files written into the temporary directory before the start.
  std::map<std::string, std::string> files;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free one is chosen (and re-chosen if taken)
  enum class Ready {
    kTcpAccept,       // host:port accepts a TCP connection
    kOutputContains,  // the output shows ready_text
    kStarted,         // nothing to wait for (UDP-only peers)
  } ready = Ready::kTcpAccept;
  std::string ready_text;
  std::vector<std::string> env;  // extra "NAME=value"
  Millis start_timeout{10000};
  Millis stop_grace{3000};
  // Run inside this namespace instead of the test's own; host is then an
  // address in that namespace.
  const NetNamespace* netns = nullptr;
};

class Peer {
 public:
  static Result<std::unique_ptr<Peer>> Start(PeerSpec spec);
  ~Peer() { Stop(); }

  const std::string& Host() const { return spec_.host; }
  uint16_t Port() const { return port_; }
  const std::string& Dir() const { return dir_->str(); }
  bool Running() { return process_ && !process_->Poll(); }
  std::string Output() const { return process_ ? process_->Output() : std::string(); }
  // "name (command) exit status / output" for assertion messages.
  std::string Describe() const;
  // SIGTERM, then SIGKILL after stop_grace; returns the exit status.
  int Stop();

 private:
  Peer() = default;
  PeerSpec spec_;
  uint16_t port_ = 0;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Subprocess> process_;
  std::optional<int> status_;
};

// True when a TCP connection to host:port is accepted within timeout.
bool TcpAccepts(const std::string& host, uint16_t port, Millis timeout);

// An nginx serving dir/www (index.html holds body) on the peer's port.
PeerSpec NginxPeer(const std::string& body = "hello from nginx\n");
// The nginx.conf NginxPeer writes: one process as the test's user with every
// path inside {dir}; accessLog stands in the http block and serverExtra
// (locations) in the server block.
std::string NginxConf(std::string_view serverExtra = "",
                      std::string_view accessLog = "access_log {dir}/access.log;");

// A dante SOCKS5 server on loopback without authentication (CONNECT and
// UDP ASSOCIATE).
PeerSpec DantePeer();
// The same with one RFC 1929 user. Dante checks users against the system's
// accounts: it runs in a mount namespace of its own where a generated
// passwd and shadow stand in for the real ones, so no account is added.
Result<PeerSpec> DanteUsersPeer(const std::string& user, const std::string& pass);
// A tinyproxy on loopback; basicAuth ("user pass") turns on BasicAuth.
PeerSpec TinyproxyPeer(const std::string& basicAuth = "");

}  // namespace bk::support
