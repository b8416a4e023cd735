// The SSH outbound against openssh-server on loopback: plain and
// pass-phrase ed25519 keys, configured and first-seen host keys, one
// shared handshake for concurrent first dials, and reconnection after the
// server is killed.
#include "engine/adapter/outbound/ssh.h"
#include "engine/common/net/test_util.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace bk {
namespace {

namespace asio = boost::asio;
using net::awaitable;

// An unreadable path gives an empty string, not an error. KillSshd relies on that: a process may
// exit between the listing of /proc and the read of its stat file, and the empty text then has no
// ')' and is skipped.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs task until it is done while the SSH connection's reader goes on.
template <class T>
T RunUntil(asio::io_context& io, awaitable<T> task) {
  // Doubles as the "done" flag of the loop below, and spares T a default constructor.
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // An exception from the task is rethrown inside the handler, so it leaves run_one() and
    // reaches the caller of RunUntil.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // Clears the stopped state that an earlier call leaves when the context ran out of work; without
  // it run_one() would return 0 at once and the task would not start.
  io.restart();
  // Steps one handler at a time because the connection's reader stays pending between calls, so a
  // plain run() might not return. Handlers still queued when the result arrives wait for the next
  // call on the same context.
  while (!out && io.run_one()) {
  }
  return std::move(*out);
}

// Stops sshd and the per-connection processes it forked, so established
// SSH connections end as well.
void KillSshd(std::unique_ptr<support::Peer>& sshd) {
  // A missing pid file yields 0. The master > 0 test further down then keeps processes whose
  // parent id is 0 from being taken for children of sshd.
  int master = std::atoi(ReadFile(sshd->Dir() + "/sshd.pid").c_str());
  std::vector<int> children;
  // The children have to be listed before the master is stopped: once it is gone they are handed
  // to another parent and their ppid no longer leads back to it.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // Entries that are no process, such as "meminfo" or "self", turn into 0 and are passed over.
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    // The command name stands in parentheses and may hold spaces or parentheses itself, so the
    // fields are read from after the last ')'. For "812 (sshd: root) S 700 ..." the scan gives
    // state 'S' and ppid 700.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == master && master > 0)
      children.push_back(pid);
  }
  // The listener goes first, so no new child can appear while the collected ones are killed.
  sshd->Stop();
  for (int pid : children) ::kill(pid, SIGKILL);
  sshd.reset();
}

// Fixture with fresh key pairs, host key store and nginx for every test. Fetch drives all its
// dials on the one io_, so an outbound that a test keeps between fetches can go on using its open
// SSH connection.
class SshE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may count on root and
    // on the members being set.
    if (geteuid() != 0) GTEST_SKIP() << "sshd needs root";
    ::mkdir("/run/sshd", 0755);
    // Pins of first-seen keys start empty for every test: ports are reused.
    auto pins = std::make_shared<std::map<std::string, std::string>>();
    // Both lambdas own the map through the shared pointer, so a key saved by one is seen by the
    // other and the map lives as long as the store does.
    outbound::SetHostKeyStore({[pins](const std::string& s) -> std::optional<std::string> {
                                 auto it = pins->find(s);
                                 if (it == pins->end()) return std::nullopt;
                                 return it->second;
                               },
                               [pins](const std::string& s, const std::string& k) { (*pins)[s] = k; }});
    keys_ = support::TempDir::Create("ssh-keys").value();
    // "host" and "host2" are two identities for the server, "plain" and "enc" two keys for the
    // user. The explicit -N, empty or not, keeps ssh-keygen from prompting.
    for (auto [name, pass] : std::vector<std::pair<std::string, std::string>>{
             {"host", ""}, {"host2", ""}, {"plain", ""}, {"enc", "pass phrase"}}) {
      auto r = support::RunChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", pass, "-f", K(name)});
      ASSERT_TRUE(r) << r.error().Message();
    }
    // Each .pub file ends with a newline, so the joined text has one key per line. The temporary
    // stream is closed at the end of this statement, before an sshd can read the file.
    std::ofstream(K("authorized_keys")) << ReadFile(K("plain.pub")) << ReadFile(K("enc.pub"));
    auto spec = support::NginxPeer();
    auto n = support::Peer::Start(spec);
    ASSERT_TRUE(n) << n.error().Message();
    nginx_ = std::move(*n);
  }
  std::string K(const std::string& f) const { return keys_->str() + "/" + f; }

  // Tests pass the port of an earlier server to bring another one up at the same address, which is
  // what a stored host key is tied to.
  std::unique_ptr<support::Peer> Sshd(const std::string& hostKey, std::uint16_t port = 0) {
    support::PeerSpec spec;
    spec.name = "sshd";
    spec.port = port;
    // With -D sshd stays in the foreground, so the process started here is the listener itself; -e
    // sends its log to stderr.
    spec.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", "{dir}/sshd_config"};
    // StrictModes is off because the key file lies in a temporary directory whose owner and mode
    // sshd would otherwise judge. Without password logins only the two listed keys can succeed.
    // AllowTcpForwarding matters because connections to nginx travel as forwarded channels, and
    // MaxStartups keeps a burst of unauthenticated connections from being dropped.
    spec.files["sshd_config"] = "Port {port}\nListenAddress 127.0.0.1\nHostKey " + K(hostKey) +
                                "\nPidFile {dir}/sshd.pid\nAuthorizedKeysFile " + K("authorized_keys") +
                                "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication no\n"
                                "AllowTcpForwarding yes\nMaxStartups 50\n";
    auto p = support::Peer::Start(spec);
    EXPECT_TRUE(p) << p.error().Message();
    // Null after a failed start, so callers assert the pointer before they use it.
    return p ? std::move(*p) : nullptr;
  }

  // PrivateKey takes the text of the key, not its path. HostKey stays empty, which leaves the
  // decision about the server's key to the installed store.
  outbound::SshOption Opt(const support::Peer& sshd, const std::string& key) {
    outbound::SshOption o;
    o.Name = "ssh";
    o.Server = "127.0.0.1";
    o.Port = sshd.Port();
    o.UserName = "root";
    o.PrivateKey = ReadFile(K(key));
    return o;
  }

  // GET / through the outbound; "" on success, else the error.
  std::string Fetch(outbound::Ssh& s) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "localhost";
    m->DstPort = nginx_->Port();
    // The coroutine reads its captures through the lambda object. That temporary lives until the
    // end of this full expression, and RunUntil returns only after the coroutine is done, so the
    // references hold.
    return RunUntil(io_, [&]() -> awaitable<std::string> {
      auto c = co_await s.DialContext(Context::Background(), m);
      if (!c) co_return c.error().Message();
      // With HTTP/1.0 and no keep-alive nginx closes after the reply, which is what ends the read
      // loop below.
      std::string req = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
      if (!co_await net::WriteAll(**c, net::testing::Bytes(req))) co_return std::string("write failed");
      std::string resp;
      std::vector<std::byte> b(4096);
      for (;;) {
        auto n = co_await (*c)->Read(b);
        // End of stream and a real failure both end the loop; the text received so far decides the
        // outcome.
        if (!n) break;
        resp.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      (void)(*c)->Close();
      if (resp.find("hello from nginx") == std::string::npos) co_return "unexpected reply: " + resp.substr(0, 80);
      co_return std::string();
    }());
  }

  asio::io_context io_;
  std::unique_ptr<support::TempDir> keys_;
  std::unique_ptr<support::Peer> nginx_;
};

TEST_F(SshE2E, KeysAndHostKeys) {
  auto sshd = Sshd("host");
  ASSERT_TRUE(sshd);
  auto plain = outbound::NewSsh(Opt(*sshd, "plain")).value();
  EXPECT_EQ(Fetch(*plain), "");
  EXPECT_TRUE(plain->ClientVersion().starts_with("SSH-2.0-OpenSSH_")) << plain->ClientVersion();

  auto encOpt = Opt(*sshd, "enc");
  encOpt.PrivateKeyPassphrase = "pass phrase";
  EXPECT_EQ(Fetch(*outbound::NewSsh(encOpt).value()), "");
  // NewSsh has to accept the wrong pass phrase, since value() would throw on an error; the failure
  // shows up only in the dial.
  encOpt.PrivateKeyPassphrase = "wrong";
  EXPECT_NE(Fetch(*outbound::NewSsh(encOpt).value()), "");

  auto pinned = Opt(*sshd, "plain");
  // The configured key is the whole .pub line, with its comment and trailing newline.
  pinned.HostKey = {ReadFile(K("host.pub"))};
  EXPECT_EQ(Fetch(*outbound::NewSsh(pinned).value()), "");
  // The fetches above already met the "host" key without a configured one, so this refusal comes
  // from the configured key alone.
  pinned.HostKey = {ReadFile(K("host2.pub"))};
  auto err = Fetch(*outbound::NewSsh(pinned).value());
  // An SSH key blob starts with the length of its type name, 11 for "ssh-ed25519", stored as 00 00
  // 00 0b. The three zero bytes encode to "AAAA", so the match shows that the message carries the
  // server's key in base64.
  EXPECT_NE(err.find("host key mismatch, server send :ssh-ed25519 AAAA"), std::string::npos) << err;
  pinned.HostKey = {"ssh-ed25519 not-base64"};
  EXPECT_TRUE(outbound::NewSsh(pinned).error().Message().starts_with("parse host key :"));
}

TEST_F(SshE2E, SharedHandshakeReconnectAndFirstSeenKey) {
  auto sshd = Sshd("host");
  ASSERT_TRUE(sshd);
  std::uint16_t port = sshd->Port();
  auto s = outbound::NewSsh(Opt(*sshd, "plain")).value();
  // Ten first dials at once share one SSH connection.
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "127.0.0.1";
  m->DstPort = nginx_->Port();
  int ok = RunUntil(io_, [&]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // An empty optional means the dial is still running. The shared slot stays valid for a dial
    // that ends after this coroutine has given up waiting.
    std::vector<std::shared_ptr<std::optional<Result<constant::ConnPtr>>>> results;
    for (int i = 0; i < 10; ++i) {
      auto slot = std::make_shared<std::optional<Result<constant::ConnPtr>>>();
      results.push_back(slot);
      // Spawned without awaiting, and the loop has no suspension point, so all ten dials are under
      // way before any handshake can finish.
      asio::co_spawn(ex, s->DialContext(Context::Background(), m), [slot](std::exception_ptr, Result<constant::ConnPtr> r) {
        *slot = std::move(r);
      });
    }
    asio::steady_timer t(ex);
    // 200 rounds of 50 ms bound the wait to about 10 seconds; dials still open then are simply not
    // counted.
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      for (auto& r : results) all = all && r->has_value();
      if (all) break;
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    int n = 0;
    for (auto& r : results) {
      // The first test asks whether the dial ended, the second whether it succeeded. Either kind
      // of miss lowers n, so the EXPECT_EQ below shows how many got through.
      if (*r && **r) {
        ++n;
        (void)(***r)->Close();
      }
    }
    co_return n;
  }());
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(s->Handshakes(), 1);

  // Killed server, same key back on the same port: the next dial reconnects.
  KillSshd(sshd);
  sshd = Sshd("host", port);
  ASSERT_TRUE(sshd);
  EXPECT_EQ(Fetch(*s), "");
  // One handshake served the ten dials and one the reconnection; the fetch alone would not show
  // that no further attempts were made.
  EXPECT_EQ(s->Handshakes(), 2);

  // Another key on that server: the first-seen key no longer matches.
  KillSshd(sshd);
  sshd = Sshd("host2", port);
  ASSERT_TRUE(sshd);
  auto err = Fetch(*s);
  EXPECT_NE(err.find("host key mismatch"), std::string::npos) << err;
}

// sshd checks passwords against the system's accounts: it runs in a mount
// namespace where a generated passwd and shadow stand in for the real ones.
TEST_F(SshE2E, Password) {
  auto hash = support::RunChecked({"openssl", "passwd", "-6", "s3cret"});
  ASSERT_TRUE(hash) << hash.error().Message();
  // The tool's output ends with a newline, which would split alice's line in the shadow file.
  std::string h = *hash;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  support::PeerSpec spec;
  spec.name = "sshd-password";
  // sshd wants an account of its own name for privilege separation. In the shadow file root and
  // sshd have "*", which no password matches, so alice is the one account that can log in with a
  // password.
  spec.files["passwd"] = "root:x:0:0:root:/root:/bin/sh\nsshd:x:100:65534::/run/sshd:/usr/sbin/nologin\n"
                         "alice:x:4242:4242::/tmp:/bin/sh\n";
  spec.files["shadow"] = "root:*:19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\nalice:" + h + ":19000:0:99999:7:::\n";
  spec.files["sshd_config"] = "Port {port}\nListenAddress 127.0.0.1\nHostKey " + K("host") +
                              "\nPidFile {dir}/sshd.pid\nUsePAM no\nPasswordAuthentication yes\n"
                              "AllowTcpForwarding yes\n";
  // The bind mounts exist only in the new namespace and vanish with it. The && chain stops before
  // sshd if a mount fails, and exec puts sshd in the shell's place, so stopping the peer reaches
  // the daemon directly.
  spec.argv = {"unshare", "-m", "--", "sh", "-c",
               "mount --bind {dir}/passwd /etc/passwd && mount --bind {dir}/shadow /etc/shadow && "
               "exec /usr/sbin/sshd -D -e -f {dir}/sshd_config"};
  auto sshd = support::Peer::Start(spec);
  ASSERT_TRUE(sshd) << sshd.error().Message();
  outbound::SshOption o;
  o.Name = "ssh-password";
  o.Server = "127.0.0.1";
  o.Port = (*sshd)->Port();
  o.UserName = "alice";
  o.Password = "s3cret";
  EXPECT_EQ(Fetch(*outbound::NewSsh(o).value()), "") << (*sshd)->Output();
  o.Password = "wrong";
  EXPECT_NE(Fetch(*outbound::NewSsh(o).value()), "");
}

// First-seen keys kept in the cache file: after the file is closed and
// opened again (an engine restart), a fresh outbound still holds the
// server to the key it saw before.
TEST_F(SshE2E, FirstSeenKeyOutlivesARestartThroughTheCacheFile) {
  namespace cachefile = component::profile::cachefile;
  auto dir = support::TempDir::Create("ssh-pins").value();
  std::string path = dir->Sub("cache.db");
  auto sshd = Sshd("host");
  ASSERT_TRUE(sshd);
  std::uint16_t port = sshd->Port();
  // Stored keys are looked up by address and port together, in this form.
  std::string server = "127.0.0.1:" + std::to_string(port);
  {
    // The block plays the first engine run. Its end has a fixed order: close the outbound, install
    // an empty store, then close the cache, so no store that uses the file is left installed.
    auto cache = cachefile::CacheFile::Open(path);
    ASSERT_TRUE(cache->HasDB());
    outbound::SetHostKeyStore(outbound::NewCacheFileHostKeyStore(cache));
    auto s = outbound::NewSsh(Opt(*sshd, "plain")).value();
    EXPECT_EQ(Fetch(*s), "");
    (void)s->Close();
    outbound::SetHostKeyStore({});
    ASSERT_TRUE(cache->Close());
  }

  auto cache = cachefile::CacheFile::Open(path);
  ASSERT_TRUE(cache->HasDB());
  auto store = outbound::NewCacheFileHostKeyStore(cache);
  // Read before any new dial, so the key can only come from the reopened file.
  auto pinned = store.Get(server);
  ASSERT_TRUE(pinned);
  // The pin is the server's wire key: its type name leads it.
  EXPECT_NE(pinned->find("ssh-ed25519"), std::string::npos);
  outbound::SetHostKeyStore(store);

  // Another key on the same address after the restart is refused ...
  KillSshd(sshd);
  sshd = Sshd("host2", port);
  ASSERT_TRUE(sshd);
  auto s = outbound::NewSsh(Opt(*sshd, "plain")).value();
  auto err = Fetch(*s);
  EXPECT_NE(err.find("host key mismatch, server send :ssh-ed25519 "), std::string::npos) << err;
  // A refused key must not replace the stored one, or the next dial would accept the wrong server.
  EXPECT_EQ(store.Get(server), pinned);
  // ... and the original key is accepted again.
  KillSshd(sshd);
  sshd = Sshd("host", port);
  ASSERT_TRUE(sshd);
  // The same outbound that was just refused dials again, so a mismatch must not leave it unusable.
  EXPECT_EQ(Fetch(*s), "");
  (void)s->Close();
  // The installed store outlives the test body, so it is replaced before the cache behind it
  // closes.
  outbound::SetHostKeyStore({});
  (void)cache->Close();
}

}  // namespace
}  // namespace bk
