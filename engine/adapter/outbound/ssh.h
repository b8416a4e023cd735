// The SSH outbound: every stream is a direct-tcpip channel inside one SSH
// connection per outbound, opened on first use and again after it ended.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/common/async/mutex.h"
#include "engine/component/profile/cachefile/cachefile.h"

#include <functional>
#include <optional>

namespace bk::outbound {

struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
};

// Where first-seen server keys are pinned when no host-key is configured:
// Get returns the pinned key for a server, Put pins one.
struct HostKeyStore {
  std::function<std::optional<std::string>(const std::string& server)> Get;
  std::function<void(const std::string& server, const std::string& key)> Put;
};
// Replaces the default, which keeps pins in the cache file (bucket
// "sshhostkey", so they outlive a restart) or, without one, in memory.
void SetHostKeyStore(HostKeyStore s);
// Pins kept in a cache file, keyed by server address, as raw wire keys.
HostKeyStore NewCacheFileHostKeyStore(component::profile::cachefile::CacheFilePtr cache);
inline constexpr const char* kBucketSshHostKey = "sshhostkey";

class sshSession;
struct SshOption;
class Ssh;
Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& o);

class Ssh final : public Base {
 public:
  Ssh(const BaseOption& b, SshOption opt, std::string key, std::string version);
  ~Ssh() override;
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Status Close() override;
  constant::ProxyInfo ProxyInfo() const override;
  const std::string& ClientVersion() const { return version_; }
  // Number of SSH connections made so far.
  int Handshakes() const { return handshakes_; }

 private:
  awaitable<Result<std::shared_ptr<sshSession>>> connect(ContextPtr ctx, std::string addr);
  SshOption option_;
  std::string key_;
  std::string version_;
  std::vector<std::string> hostKeys_;  // wire forms
  async::AsyncMutex cMutex_;
  std::mutex clientMu_;
  std::shared_ptr<sshSession> client_;
  std::atomic<int> handshakes_{0};
  friend class sshSession;
  friend Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& o);
};

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& o);

}  // namespace bk::outbound
