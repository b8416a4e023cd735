/*
 * Carries outbound streams as channels over one shared SSH connection. DialContext asks connect
 * for a live session, and connect either returns the current one or dials, handshakes, checks the
 * host key and logs in before storing it in client_. libssh2 never touches the socket here: its
 * callbacks move bytes through memory buffers, the pump fills the input buffer, and Drive sends
 * the output buffer and repeats a call until it stops reporting EAGAIN. Channel reads and writes
 * hop to the session's executor, because a libssh2 session must not be used from two threads at
 * once.
 */
#include "engine/adapter/outbound/ssh.h"

#include "engine/adapter/outbound/handshake.h"
#include "engine/common/async/runtime.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libssh2.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::outbound {

namespace asio = boost::asio;

namespace {

// Guards both globals below. g_store counts as set only when its Get is filled, and the memory
// pins are shared by the whole process and end with it.
std::mutex g_storeMu;
HostKeyStore g_store;
std::map<std::string, std::string> g_memoryPins;

// Picks a store in order: the one set by SetHostKeyStore, the cache file if it has a database,
// then process memory. The memory closures lock g_storeMu themselves, so they must be called
// without that lock held, as connect does.
HostKeyStore currentStore() {
  {
    std::lock_guard l(g_storeMu);
    if (g_store.Get) return g_store;
  }
  auto cache = component::profile::cachefile::Cache();
  if (cache && cache->HasDB()) return NewCacheFileHostKeyStore(std::move(cache));
  HostKeyStore mem;
  mem.Get = [](const std::string& s) -> std::optional<std::string> {
    std::lock_guard l(g_storeMu);
    auto it = g_memoryPins.find(s);
    if (it == g_memoryPins.end()) return std::nullopt;
    return it->second;
  };
  mem.Put = [](const std::string& s, const std::string& k) {
    std::lock_guard l(g_storeMu);
    g_memoryPins[s] = k;
  };
  return mem;
}

std::string b64(std::string_view in) {
  // Four characters for each started group of three bytes: 4 input bytes give (4 + 2) / 3 = 2
  // groups, so 8 characters. The encoder also writes a closing NUL, which lands on the string's
  // own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unb64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes, so these are cut off again: "QQ==" decodes to 3
  // bytes, 2 of them padding, which leaves 1.
  std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The key type name carried at the front of the wire form.
std::string keyType(const std::string& wire) {
  if (wire.size() < 4) return "unknown";
  // The wire form starts with a four-byte length, high byte first: 0, 0, 0, 7 followed by
  // "ssh-rsa" yields "ssh-rsa".
  std::uint32_t n = (std::uint8_t(wire[0]) << 24) | (std::uint8_t(wire[1]) << 16) | (std::uint8_t(wire[2]) << 8) |
                    std::uint8_t(wire[3]);
  // The size check above keeps this subtraction from wrapping, and a length beyond the data is
  // refused before substr.
  if (n > wire.size() - 4) return "unknown";
  return wire.substr(4, n);
}

// Yields a minor version from 0 to 9 under 7 or from 0 to 8 under 8. NewSsh calls it once per
// outbound, so reconnects present the same banner.
std::string randomVersion() {
  std::random_device rd;
  std::uniform_int_distribution<int> major(0, 1);
  if (major(rd) == 0) return "SSH-2.0-OpenSSH_7." + std::to_string(std::uniform_int_distribution<int>(0, 9)(rd));
  return "SSH-2.0-OpenSSH_8." + std::to_string(std::uniform_int_distribution<int>(0, 8)(rd));
}

std::string sshError(LIBSSH2_SESSION* s, const char* what) {
  char* msg = nullptr;
  int len = 0;
  // The last argument of 0 leaves the message owned by the session, so it is copied into the
  // result and not freed.
  libssh2_session_last_error(s, &msg, &len, 0);
  return std::string(what) + ": " + (msg ? std::string(msg, static_cast<std::size_t>(len)) : "unknown error");
}

}  // namespace

HostKeyStore NewCacheFileHostKeyStore(component::profile::cachefile::CacheFilePtr cache) {
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  HostKeyStore st;
  // The closures share ownership of the cache, so it lives as long as the store does. An empty
  // stored value counts as no pin.
  st.Get = [cache, bytes](const std::string& server) -> std::optional<std::string> {
    auto v = cache->Get(kBucketSshHostKey, bytes(server));
    if (!v || v->empty()) return std::nullopt;
    return std::string(v->begin(), v->end());
  };
  st.Put = [cache, bytes](const std::string& server, const std::string& key) {
    // A failed write is only logged; the connection goes on, and the key is then not held for the
    // next one.
    if (auto r = cache->Put(kBucketSshHostKey, bytes(server), bytes(key)); !r)
      log::Warnln("[SSH] pin host key of {}: {}", server, r.error().Message());
  };
  return st;
}

void SetHostKeyStore(HostKeyStore s) {
  // Passing a store without a Get brings the default choice in currentStore back.
  std::lock_guard l(g_storeMu);
  g_store = std::move(s);
}

// One SSH connection: libssh2 runs over buffers; a pump task moves the
// server's bytes in, and every operation runs on the session's executor.
class sshSession : public std::enable_shared_from_this<sshSession> {
 public:
  sshSession(asio::any_io_executor ex, net::ConnPtr conn) : ex_(ex), conn_(std::move(conn)), wake_(ex), wmu_(ex) {
    // The timer serves as a signal, not a clock: it never expires by itself, and wakeAll ends the
    // waits on it.
    wake_.expires_at(asio::steady_timer::time_point::max());
    // The last argument becomes the session's abstract pointer, through which the static callbacks
    // find this object again.
    s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    // Non-blocking mode makes calls return EAGAIN when input is lacking, which Drive depends on.
    libssh2_session_set_blocking(s_, 0);
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&sendCb));
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&recvCb));
  }
  ~sshSession() {
    if (s_) libssh2_session_free(s_);
  }

  LIBSSH2_SESSION* session() const { return s_; }
  const asio::any_io_executor& executor() const { return ex_; }
  bool Dead() const { return dead_; }

  void StartPump(std::weak_ptr<Ssh> owner) {
    auto self = shared_from_this();
    async::Spawn(ex_, pump(self, std::move(owner)));
  }

  // Runs fn until it stops asking to wait for the server.
  template <class F>
  awaitable<long> Drive(F fn) {
    for (;;) {
      // Taken before fn runs, so input that arrives at any later point shows up as a changed gen_.
      auto g = gen_;
      long rc = fn();
      // Must come before the result is judged: a call that reports EAGAIN may just have queued the
      // request whose answer it waits for.
      co_await flush();
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      if (dead_) co_return LIBSSH2_ERROR_SOCKET_DISCONNECT;
      // If gen_ was 4 and the pump made it 5 while flush was suspended, that wake has already
      // passed; waiting now could hang, so fn is tried again at once.
      if (g == gen_) {
        auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
    }
  }

  Status Close() {
    dead_ = true;
    return conn_->Close();
  }

 private:
  static LIBSSH2_SEND_FUNC(sendCb) {
    (void)socket;
    (void)flags;
    // abstract is the address of the session's user pointer, set in the constructor.
    auto* self = static_cast<sshSession*>(*abstract);
    if (self->dead_) return -ECONNRESET;
    // Accepts the full length, so libssh2 sees no partial sends. The bytes leave the process only
    // when flush runs.
    self->outbox_.append(static_cast<const char*>(buffer), length);
    return static_cast<ssize_t>(length);
  }
  static LIBSSH2_RECV_FUNC(recvCb) {
    (void)socket;
    (void)flags;
    auto* self = static_cast<sshSession*>(*abstract);
    std::size_t have = self->inbox_.size() - self->inOff_;
    // With nothing buffered, a dead session reports 0, end of stream, and a live one reports
    // -EAGAIN so that Drive waits for the pump. Bytes that arrived before the end are still handed
    // out first.
    if (have == 0) return self->dead_ ? 0 : -EAGAIN;
    std::size_t n = std::min(have, length);
    std::memcpy(buffer, self->inbox_.data() + self->inOff_, n);
    self->inOff_ += n;
    // The buffer is reset only once fully read; until then inOff_ marks the start of the unread
    // part, which avoids shifting bytes on each read.
    if (self->inOff_ == self->inbox_.size()) {
      self->inbox_.clear();
      self->inOff_ = 0;
    }
    return static_cast<ssize_t>(n);
  }

  awaitable<void> flush() {
    if (outbox_.empty()) co_return;
    // Only one flush writes at a time, which keeps the packets in the order libssh2 produced them.
    auto guard = co_await wmu_.Lock();
    while (!outbox_.empty()) {
      std::string out;
      // Swapping empties outbox_ before the write suspends, so other operations can append
      // meanwhile; the loop then sends what they added.
      out.swap(outbox_);
      auto st = co_await net::WriteAll(*conn_, std::as_bytes(std::span(out)));
      if (!st) {
        // A failed write ends the connection at once.
        dead_ = true;
        (void)conn_->Close();
        wakeAll();
        co_return;
      }
    }
  }

  void wakeAll() {
    // The counter reaches operations that are not waiting yet, while setting the expiry again
    // cancels the pending waits and resumes those that are.
    ++gen_;
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  // Holds the session strongly, so it lives at least until reading ends, but the outbound weakly,
  // so a running pump does not keep an unused outbound alive.
  static awaitable<void> pump(std::shared_ptr<sshSession> self, std::weak_ptr<Ssh> owner) {
    std::vector<std::byte> buf(32 * 1024);
    for (;;) {
      auto r = co_await self->conn_->Read(buf);
      if (!r) break;
      self->inbox_.append(reinterpret_cast<const char*>(buf.data()), *r);
      self->wakeAll();
    }
    // Set before the wake, so that resumed operations see the end and do not wait again.
    self->dead_ = true;
    (void)self->conn_->Close();
    self->wakeAll();
    if (auto o = owner.lock()) {
      std::lock_guard l(o->clientMu_);
      // A reconnect may already have stored a newer session, which must stay.
      if (o->client_ == self) o->client_.reset();
    }
  }

  asio::any_io_executor ex_;
  net::ConnPtr conn_;
  LIBSSH2_SESSION* s_ = nullptr;
  std::string inbox_;
  std::size_t inOff_ = 0;
  std::string outbox_;
  bool dead_ = false;
  std::uint64_t gen_ = 0;
  asio::steady_timer wake_;
  async::AsyncMutex wmu_;
};

namespace {

// One direct-tcpip channel as a stream; every libssh2 call runs on the
// session's executor.
class sshChannelConn final : public net::Conn {
 public:
  sshChannelConn(std::shared_ptr<sshSession> s, LIBSSH2_CHANNEL* ch) : s_(std::move(s)), ch_(ch) {}
  ~sshChannelConn() override {
    auto s = s_;
    auto ch = ch_;
    // The free is posted because the last reference may be dropped on another thread. The captured
    // pointer keeps the session alive until its channel is gone.
    asio::post(s->executor(), [s, ch] { libssh2_channel_free(ch); });
  }

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    // Captures nothing and takes its state as parameters, which are kept in the coroutine frame
    // while it runs on the other executor.
    auto op = [](std::shared_ptr<sshSession> s, LIBSSH2_CHANNEL* ch, std::span<std::byte> b,
                 bool* eof) -> awaitable<Result<std::size_t>> {
      long n = co_await s->Drive([&] {
        return static_cast<long>(libssh2_channel_read(ch, reinterpret_cast<char*>(b.data()), b.size()));
      });
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (n == 0 || libssh2_channel_eof(ch)) {
        *eof = true;
        co_return Fail(ErrEOF());
      }
      if (s->Dead()) co_return Fail(ErrEOF());
      co_return Fail(sshError(s->session(), "ssh channel read"));
    };
    if (closed_) co_return Fail(ErrNetClosed());
    if (eof_) co_return Fail(ErrEOF());
    co_return co_await asio::co_spawn(s_->executor(), op(s_, ch_, b, &eof_), asio::use_awaitable);
  }

  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    auto op = [](std::shared_ptr<sshSession> s, LIBSSH2_CHANNEL* ch,
                 std::span<const std::byte> b) -> awaitable<Result<std::size_t>> {
      std::size_t done = 0;
      // One call may take only part of the data: if 6 of 10 bytes are accepted, the next round
      // offers the remaining 4 from offset 6. An empty span returns 0 without a call.
      while (done < b.size()) {
        long n = co_await s->Drive([&] {
          return static_cast<long>(
              libssh2_channel_write(ch, reinterpret_cast<const char*>(b.data()) + done, b.size() - done));
        });
        if (n < 0) co_return Fail(sshError(s->session(), "ssh channel write"));
        done += static_cast<std::size_t>(n);
      }
      co_return b.size();
    };
    if (closed_) co_return Fail(ErrNetClosed());
    co_return co_await asio::co_spawn(s_->executor(), op(s_, ch_, b), asio::use_awaitable);
  }

  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    auto s = s_;
    auto ch = ch_;
    // The lambda object is gone when Close returns, so the spawned coroutine must rely on its
    // parameters alone; they also keep the session alive.
    auto close = [](std::shared_ptr<sshSession> s, LIBSSH2_CHANNEL* ch) -> awaitable<void> {
      co_await s->Drive([&] { return static_cast<long>(libssh2_channel_close(ch)); });
    };
    async::Spawn(s->executor(), close(s, ch));
    return Ok();
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

 private:
  std::shared_ptr<sshSession> s_;
  LIBSSH2_CHANNEL* ch_;
  bool closed_ = false;
  bool eof_ = false;
};

}  // namespace

Ssh::Ssh(const BaseOption& b, SshOption opt, std::string key, std::string version)
    : Base(b), option_(std::move(opt)), key_(std::move(key)), version_(std::move(version)),
      cMutex_(asio::system_executor()) {}

Ssh::~Ssh() { (void)Close(); }

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Status Ssh::Close() {
  std::shared_ptr<sshSession> c;
  {
    std::lock_guard l(clientMu_);
    // The copy keeps the session alive after the lock is released, even if the pump clears client_
    // meanwhile.
    c = client_;
  }
  if (c) return c->Close();
  return Ok();
}

awaitable<Result<std::shared_ptr<sshSession>>> Ssh::connect(ContextPtr ctx, std::string addr) {
  // Held across the whole setup, so simultaneous dials cause one handshake; those that waited find
  // the new session in the check below. A dead session is passed over and replaced.
  auto lock = co_await cMutex_.Lock();
  {
    std::lock_guard l(clientMu_);
    if (client_ && !client_->Dead()) co_return client_;
  }
  auto tcp = co_await GetDialer()->DialContext(ctx, "tcp", addr);
  if (!tcp) co_return Fail(tcp.error());
  // The session is tied to the executor of the dial that created it; later dials may run elsewhere
  // and must hop to this one.
  auto ex = co_await asio::this_coro::executor;
  auto sess = std::make_shared<sshSession>(ex, *tcp);
  HandshakeGuard guard(ctx, *tcp);
  auto fail = [&](Error e) {
    guard.Finish(&e);
    (void)(*tcp)->Close();
    return Fail(std::move(e));
  };
  LIBSSH2_SESSION* s = sess->session();
  libssh2_session_banner_set(s, version_.c_str());
  // Joined with commas, "a" and "b" giving "a,b". The preference must be set before the handshake,
  // which negotiates the key type.
  if (!option_.HostKeyAlgorithms.empty()) {
    std::string prefs;
    for (const auto& a : option_.HostKeyAlgorithms) prefs += (prefs.empty() ? "" : ",") + a;
    libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, prefs.c_str());
  }
  // The pump must run during the handshake; it holds only a weak owner.
  sess->StartPump(std::static_pointer_cast<Ssh>(shared_from_this()));
  long rc = co_await sess->Drive([&] { return static_cast<long>(libssh2_session_handshake(s, 0)); });
  if (rc != 0) co_return fail(Error(sshError(s, "ssh: handshake failed")));

  std::size_t klen = 0;
  int ktype = 0;
  const char* k = libssh2_session_hostkey(s, &klen, &ktype);
  std::string serverKey(k ? k : "", k ? klen : 0);
  auto mismatch = [&] {
    return Error::Format("ssh: handshake failed: host key mismatch, server send :{} {}", keyType(serverKey), b64(serverKey));
  };
  // Configured keys replace pinning altogether: the server's key must equal one of them byte for
  // byte, and the store is not consulted.
  if (!hostKeys_.empty()) {
    if (std::find(hostKeys_.begin(), hostKeys_.end(), serverKey) == hostKeys_.end()) co_return fail(mismatch());
  } else {
    // No configured key: trust the first one seen for this server, then
    // hold it to that.
    auto store = currentStore();
    auto pinned = store.Get(addr);
    if (!pinned) store.Put(addr, serverKey);
    else if (*pinned != serverKey) co_return fail(mismatch());
  }

  const std::string& user = option_.UserName;
  bool authed = false;
  // The private key goes first; if it is absent or refused, the password is tried on the same
  // connection. With neither accepted, the connection is closed.
  if (!key_.empty()) {
    const char* pass = option_.PrivateKeyPassphrase.empty() ? nullptr : option_.PrivateKeyPassphrase.c_str();
    rc = co_await sess->Drive([&] {
      return static_cast<long>(libssh2_userauth_publickey_frommemory(s, user.data(), user.size(), nullptr, 0,
                                                                     key_.data(), key_.size(), pass));
    });
    authed = rc == 0;
  }
  if (!authed && !option_.Password.empty()) {
    rc = co_await sess->Drive([&] {
      return static_cast<long>(libssh2_userauth_password_ex(s, user.data(), static_cast<unsigned>(user.size()),
                                                            option_.Password.data(),
                                                            static_cast<unsigned>(option_.Password.size()), nullptr));
    });
    authed = rc == 0;
  }
  if (!authed) co_return fail(Error(sshError(s, "ssh: handshake failed: unable to authenticate")));
  guard.Finish(nullptr);
  ++handshakes_;
  // The session becomes visible to other dials only here, after the host key and login have
  // passed.
  std::lock_guard l(clientMu_);
  client_ = sess;
  co_return sess;
}

awaitable<Result<constant::ConnPtr>> Ssh::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  BK_CO_TRY(auto sess, co_await connect(ctx, Addr()));
  auto hp = net::SplitHostPort(metadata->RemoteAddress());
  if (!hp) co_return Fail(hp.error());
  std::string host = hp->first;
  int port = metadata->DstPort;
  auto open = [](std::shared_ptr<sshSession> s, std::string host, int port) -> awaitable<Result<LIBSSH2_CHANNEL*>> {
    LIBSSH2_CHANNEL* ch = nullptr;
    // A null channel can mean either "not yet" or a refusal, so the session's error code tells
    // them apart: EAGAIN makes Drive repeat the call, another code ends it.
    long rc = co_await s->Drive([&]() -> long {
      ch = libssh2_channel_direct_tcpip_ex(s->session(), host.c_str(), port, "127.0.0.1", 22);
      if (ch) return 0;
      return libssh2_session_last_errno(s->session());
    });
    if (rc != 0 || !ch) co_return Fail(sshError(s->session(), "ssh: rejected"));
    co_return ch;
  };
  auto ch = co_await asio::co_spawn(sess->executor(), open(sess, host, port), asio::use_awaitable);
  if (!ch) co_return Fail(ch.error());
  co_return NewConn(std::make_shared<sshChannelConn>(sess, *ch), *this);
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& o) {
  std::string key;
  if (!o.PrivateKey.empty()) {
    // Text containing this marker is the key itself; otherwise the value is a path, which must
    // pass the path check before the file is opened.
    if (o.PrivateKey.find("PRIVATE KEY") != std::string::npos) {
      key = o.PrivateKey;
    } else {
      std::string path = constant::Path().Resolve(o.PrivateKey);
      if (!constant::Path().IsSafePath(path)) return Fail(constant::Path().ErrNotSafePath(path));
      std::ifstream f(path, std::ios::binary);
      if (!f) return Failf("open {}: no such file or directory", path);
      std::stringstream ss;
      ss << f.rdbuf();
      key = ss.str();
    }
  }
  std::vector<std::string> hostKeys;
  for (const auto& line : o.HostKey) {
    std::istringstream in(line);
    std::string type, blob;
    in >> type >> blob;
    // A line is a type and a base64 blob, and words after these are ignored. The type must match
    // the name inside the blob, so a mislabelled key fails at load time and not at the first
    // connection.
    auto wire = unb64(blob);
    if (type.empty() || !wire || keyType(*wire) != type) return Failf("parse host key :{}", line);
    hostKeys.push_back(*wire);
  }
  BaseOption b = NewBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Ssh);
  auto s = std::make_shared<Ssh>(b, o, std::move(key), randomVersion());
  s->hostKeys_ = std::move(hostKeys);
  // Set after construction because the dialer is built from the outbound's own dial options.
  s->SetDialer(o.Basic.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace bk::outbound
