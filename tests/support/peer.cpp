/*
 * Turns a PeerSpec into a running server process and describes the servers the tests use. Start
 * picks a port, fills the placeholders in files and arguments, spawns the program and polls until
 * it is ready, and begins again with another port if the program exits early. Describe and Stop
 * work on the process and exit status kept in the Peer. The functions at the end build specs,
 * whose placeholders stay as text until Start replaces them.
 */
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"

#include "tests/support/free_port.h"
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace bk::support {

namespace {

// The search resumes after the inserted text, so a replacement is not scanned again. from must not
// be empty.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

bool IsIPv6(const std::string& host) { return host.find(':') != std::string::npos; }

}  // namespace

// Connects without blocking so that poll can enforce the timeout. The result holds for the calling
// thread's network namespace.
bool TcpAccepts(const std::string& host, uint16_t port, Millis timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (IsIPv6(host)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
    len = sizeof *a;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A refused connection also ends the poll, so SO_ERROR decides: 0 means connected.
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      ok = err == 0;
    }
  }
  close(fd);
  return ok;
}

Result<std::unique_ptr<Peer>> Peer::Start(PeerSpec spec) {
  std::unique_ptr<Peer> peer(new Peer());
  BK_TRY(peer->dir_, TempDir::Create(spec.name.empty() ? "peer" : spec.name));
  peer->spec_ = std::move(spec);
  const PeerSpec& s = peer->spec_;
  // Ports and addresses belong to a namespace, so searching and probing must happen in the one the
  // peer uses. RunIn wraps f's own Result in a second one; this folds the two into one.
  const auto in_place = [&](auto f) -> decltype(f()) {
    if (s.netns == nullptr) return f();
    auto r = s.netns->RunIn(f);
    if (!r) return Fail(r.error());
    return *r;
  };
  std::string last_failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A status kept from the last attempt would make Stop skip the new process.
    peer->status_.reset();
    if (s.port != 0) {
      peer->port_ = s.port;
    } else {
      // A peer without a readiness check may speak only UDP, so its port must be free there too.
      const PortKind kind = s.ready == PeerSpec::Ready::kStarted ? PortKind::kBoth : PortKind::kTcp;
      BK_TRY(peer->port_, in_place([&] { return FreePort(kind, s.host); }));
    }
    const std::string port = std::to_string(peer->port_);
    const std::string hostport = IsIPv6(s.host) ? "[" + s.host + "]:" + port : s.host + ":" + port;
    auto subst = [&](std::string v) {
      v = ReplaceAll(std::move(v), "{dir}", peer->Dir());
      v = ReplaceAll(std::move(v), "{port}", port);
      v = ReplaceAll(std::move(v), "{hostport}", hostport);
      return ReplaceAll(std::move(v), "{host}", s.host);
    };
    for (const auto& [name, content] : s.files) BK_CHECK(peer->dir_->Write(name, subst(content)));
    std::vector<std::string> argv;
    for (const auto& a : s.argv) argv.push_back(subst(a));
    if (s.netns != nullptr) argv = s.netns->Wrap(argv);
    BK_TRY(peer->process_, Subprocess::Start(argv, s.env));

    const auto deadline = std::chrono::steady_clock::now() + s.start_timeout;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      // A dead process cannot become ready, so the full timeout is not waited out.
      if (peer->process_->Poll()) break;
      switch (s.ready) {
        case PeerSpec::Ready::kTcpAccept: {
          auto r = in_place([&]() -> Result<bool> { return TcpAccepts(s.host, peer->port_, Millis(200)); });
          ready = r && *r;
          break;
        }
        case PeerSpec::Ready::kOutputContains:
          ready = peer->process_->WaitForOutput(s.ready_text, Millis(20));
          break;
        case PeerSpec::Ready::kStarted:
          ready = true;
          break;
      }
      if (!ready) std::this_thread::sleep_for(Millis(10));
    }
    // Checked again: another program may have answered on the port while this one failed to bind
    // and exited.
    if (ready && !peer->process_->Poll()) return peer;
    // Read before Stop, after which the process has ended either way and the retry test below
    // would mean nothing.
    const bool exited = peer->process_->Poll().has_value();
    peer->status_ = peer->process_->Stop(s.stop_grace);
    last_failure = peer->Describe();
    // A port chosen here may have been taken meanwhile: try another one.
    if (!exited || s.port != 0) break;
    peer->process_.reset();
  }
  return Failf("peer {} did not become ready within {} ms: {}", s.name, s.start_timeout.count(), last_failure);
}

std::string Peer::Describe() const {
  std::string out = fmt::format("{} on {}:{}", spec_.name, spec_.host, port_);
  if (!process_) return out;
  out += fmt::format(" ({})", process_->CommandLine());
  if (status_) out += fmt::format(", exit status {}", *status_);
  return out + "\n--- output ---\n" + process_->Output() + "--- end ---";
}

int Peer::Stop() {
  if (!process_) return -1;
  // Stored on the first call, so later ones, the destructor's included, return the same status
  // without stopping again.
  if (!status_) status_ = process_->Stop(spec_.stop_grace);
  return *status_;
}

std::string NginxConf(std::string_view serverExtra, std::string_view accessLog) {
  // One process running as the test's user, so it can read the private
  // temporary directory; every path it writes stays inside it.
  std::string conf = R"(daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log stderr notice;
events { worker_connections 256; }
http {
  )";
  conf += accessLog;
  conf += R"(
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {
    listen {hostport};
    root {dir}/www;
)";
  // Must hold complete directives: the next line closes the server and http blocks.
  conf += serverExtra;
  conf += "  }\n}\n";
  return conf;
}

PeerSpec NginxPeer(const std::string& body) {
  PeerSpec spec;
  spec.name = "nginx";
  spec.argv = {"nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf", "-e", "stderr"};
  spec.files["nginx.conf"] = NginxConf();
  // Start replaces placeholders here as well, so a body holding "{port}" is served with the
  // number.
  spec.files["www/index.html"] = body;
  return spec;
}

PeerSpec DantePeer() {
  PeerSpec spec;
  spec.name = "danted";
  spec.argv = {"danted", "-f", "{dir}/danted.conf", "-N", "1", "-p", "{dir}/danted.pid"};
  // Loopback is written out here, so spec.host has to keep its default.
  spec.files["danted.conf"] = R"(logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }
)";
  return spec;
}

Result<PeerSpec> DanteUsersPeer(const std::string& user, const std::string& pass) {
  // openssl ends its output with a newline, which would break the shadow line below, so it is
  // trimmed.
  BK_TRY(std::string hash, RunChecked({"openssl", "passwd", "-6", pass}));
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  auto spec = DantePeer();
  std::string conf = spec.files["danted.conf"];
  // 17 is the length of "socksmethod: none". The text must match DantePeer's, or find returns npos
  // and replace throws.
  conf.replace(conf.find("socksmethod: none"), 17, "socksmethod: username");
  spec.files["danted.conf"] = conf;
  spec.files["passwd"] = "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
                         user + ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
  spec.files["shadow"] = "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" + user + ":" + hash +
                         ":19000:0:99999:7:::\n";
  // The mounts are seen only in the namespace unshare makes and go with it. && keeps danted from
  // starting on the real accounts if a mount fails, and exec puts it in the shell's place, so it
  // is the process that gets Stop's signal.
  spec.argv = {"unshare", "-m", "--", "sh", "-c",
               "mount --bind {dir}/passwd /etc/passwd && mount --bind {dir}/shadow /etc/shadow && "
               "exec danted -f {dir}/danted.conf -N 1 -p {dir}/danted.pid"};
  return spec;
}

PeerSpec TinyproxyPeer(const std::string& basicAuth) {
  PeerSpec spec;
  spec.name = "tinyproxy";
  spec.argv = {"tinyproxy", "-d", "-c", "{dir}/tinyproxy.conf"};
  // Without basicAuth no such line is written and clients need no login.
  spec.files["tinyproxy.conf"] = "Port {port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nUser nobody\n"
                                 "Group nogroup\nLogLevel Info\n" +
                                 (basicAuth.empty() ? std::string() : "BasicAuth " + basicAuth + "\n");
  return spec;
}

}  // namespace bk::support
