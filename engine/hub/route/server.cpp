/*
 * Runs the control API on up to three listeners: plain TCP, TLS and a unix socket. Each kind has a
 * Slot holding its current server; a start function locks the slot, closes the old server, binds
 * the new address, stores the new server and only then spawns its accept loop. Accepted
 * connections run as separate tasks that share a ServerState, whose handler is the route tree
 * built by router(). Limits and the UI directory are process-wide values behind one mutex. Listen
 * failures are logged, not returned, and leave the slot empty.
 */
#include "engine/hub/route/server.h"

#include "engine/common/async/mutex.h"
#include "engine/constant/path.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"
#include "engine/hub/route/session.h"
#include "engine/hub/route/streams.h"
#include "engine/hub/route/tls.h"
#include "engine/log/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace bk::hub::route {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using unix_sock = asio::local::stream_protocol;

namespace {

// Guards g_limits and g_ui_path; the accessors below copy the values in and out, so no reference
// escapes the lock.
std::mutex g_mu;
Limits g_limits;
std::string g_ui_path;

// ---- static files below /ui/ ----

std::string ContentType(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"}, {".webp", "image/webp"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"}};
  // The extension includes its dot and is matched with case, so ".HTML" falls back to
  // application/octet-stream.
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Resolves "." and ".." lexically, so the result never climbs above "/".
std::string CleanPath(std::string_view p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    // A ".." at the top has nothing to remove and is ignored: "/a/./b//../c" gives "/a/c", and
    // "/../x" gives "/x".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

awaitable<void> ServeUI(Request& req, ResponseWriter& w) {
  // Read on each request, so a changed directory takes effect without new routes.
  auto root = UIPath();
  // The path below "/ui".
  auto decoded = PathUnescape("/" + req.Param("*"));
  // Decoding comes before CleanPath, so an encoded ".." is resolved like a plain one. A NUL is
  // refused because the system's file calls would end the path there.
  if (!decoded || decoded->find('\0') != std::string::npos) {
    PlainText(w, http::status::bad_request, "invalid path\n");
    co_return;
  }
  auto rel = CleanPath(*decoded);
  std::error_code ec;
  auto base = std::filesystem::weakly_canonical(root, ec);
  // substr(1) drops the leading "/"; with it, the path operator would throw root away and use rel
  // as an absolute path.
  auto file = std::filesystem::weakly_canonical(std::filesystem::path(root) / rel.substr(1), ec);
  // Compares whole path components: with base /srv/ui, /srv/ui2/x is not below it although its
  // text begins the same.
  auto mismatch = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (ec || mismatch.first != base.end()) {
    PlainText(w, http::status::not_found, "404 page not found\n");
    co_return;
  }
  // "/ui/" cleans to "/", which is the root directory itself, and so serves its index.html.
  if (std::filesystem::is_directory(file, ec)) file /= "index.html";
  std::ifstream in(file, std::ios::binary);
  // Opening a directory for reading can succeed on Linux, so an open stream alone does not prove
  // there is a file to send.
  if (!in || !std::filesystem::is_regular_file(file, ec)) {
    PlainText(w, http::status::not_found, "404 page not found\n");
    co_return;
  }
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  w.SetHeader("Content-Type", ContentType(file));
  w.WriteHeader(http::status::ok);
  w.MutableBody() = std::move(body);
}

// ---- listeners ----

struct ListenAddr {
  // Without brackets; empty means every local address.
  std::string host;
  // 0 lets the system choose a free port.
  std::uint16_t port = 0;
};

// Splits at the last colon, so "[::1]:9090" gives host "::1" and port 9090, and ":9090" gives an
// empty host.
Result<ListenAddr> SplitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("address {}: missing port in address", addr);
  ListenAddr out;
  out.host = addr.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  auto port = addr.substr(colon + 1);
  unsigned long v = 0;
  // The length and digit checks must come before stoul: they keep it from throwing and from
  // accepting signs or spaces. "70000" passes both and fails the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (v = std::stoul(port)) > 65535)
    return Failf("address {}: invalid port", addr);
  out.port = static_cast<std::uint16_t>(v);
  return out;
}

// Binds a TCP listener. Without a secret only loopback is served: any
// other host is narrowed to the loopback address of its family.
Result<std::unique_ptr<tcp::acceptor>> ListenTCP(asio::io_context& ctx, const std::string& addr,
                                                 std::int64_t mark, bool have_secret) {
  auto la = SplitAddr(addr);
  if (!la) return Fail(la.error());
  asio::ip::address ip;
  if (la->host.empty()) {
    // The IPv6 wildcard also takes IPv4 clients once v6_only is switched off below.
    ip = asio::ip::address_v6::any();
  } else if (la->host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    beast::error_code ec;
    ip = asio::ip::make_address(la->host, ec);
    if (ec) return Failf("listen tcp {}: host must be an IP address or localhost", addr);
  }
  if (!have_secret && !ip.is_loopback()) {
    bool v6 = ip.is_v6() && !(ip.to_v6().is_v4_mapped());
    ip = v6 && !la->host.empty() ? asio::ip::address(asio::ip::address_v6::loopback())
                                 : asio::ip::address(asio::ip::address_v4::loopback());
    log::Warnln("External controller has no secret: serving {} on loopback only", addr);
  }
  auto acc = std::make_unique<tcp::acceptor>(ctx);
  tcp::endpoint ep(ip, la->port);
  beast::error_code ec;
  // Each step runs only while ec is clear, so the first failure is the one reported.
  acc->open(ep.protocol(), ec);
  // Lets the address be bound again while old connections on it are still in TIME_WAIT.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  // The system default may be IPv6 only, and the option has to be set before bind.
  if (!ec && ip.is_v6() && ip.is_unspecified()) acc->set_option(asio::ip::v6_only(false), ec);
  // A mark of 0 means none. Setting one needs a privilege on Linux, and a refusal fails the whole
  // listener.
  if (!ec && mark != 0) {
    int m = static_cast<int>(mark);
    if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_MARK, &m, sizeof m) != 0)
      ec = beast::error_code(errno, boost::system::system_category());
  }
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: {}", addr, ec.message());
  return acc;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// ---- running servers ----

class Server {
 public:
  // Hides the acceptor type, so one Slot type can hold a TCP or a unix server.
  virtual ~Server() = default;
  virtual awaitable<void> Close() = 0;
  virtual std::string Address() const = 0;
};

template <class Acceptor>
class ServerImpl : public Server {
 public:
  ServerImpl(asio::io_context& ctx, std::shared_ptr<Acceptor> acc, std::shared_ptr<detail::ServerState> state,
             std::string address)
      : ctx_(ctx), acc_(std::move(acc)), state_(std::move(state)), address_(std::move(address)) {}
  // Finishes once the listening socket is closed, so the address can be
  // bound again at once. The close runs on the acceptor's own worker.
  awaitable<void> Close() override {
    // Set before the acceptor closes, so an accept loop woken by the error sees it and ends
    // instead of retrying.
    state_->closed = true;
    co_await asio::co_spawn(ctx_, CloseAcceptor(acc_), asio::use_awaitable);
    state_->CloseAll();
  }
  // Takes the pointer by value: the coroutine's own copy keeps the acceptor alive until the close
  // has run.
  static awaitable<void> CloseAcceptor(std::shared_ptr<Acceptor> acc) {
    beast::error_code ec;
    acc->close(ec);
    co_return;
  }
  asio::io_context& ctx_;
  std::string Address() const override { return address_; }
  std::shared_ptr<Acceptor> acc_;
  std::shared_ptr<detail::ServerState> state_;
  std::string address_;
};

struct Slot {
  // Serializes whole restarts and may be held across co_await.
  async::AsyncMutex mu{async::Runtime::Default().NextExecutor()};
  // Covers only reads and swaps of the pointer, so Address() need not wait for a restart to
  // finish.
  std::mutex ptr_mu;
  // Null while no server of this kind runs.
  std::shared_ptr<Server> server;

  // Callers hold mu.
  awaitable<void> Replace(std::shared_ptr<Server> s) {
    std::shared_ptr<Server> old;
    {
      std::lock_guard lk(ptr_mu);
      old = std::move(server);
      server = std::move(s);
    }
    // Closed after ptr_mu is released: a std::mutex must not be held over a suspension, since the
    // coroutine may resume on another thread.
    if (old) co_await old->Close();
  }
  std::string Address() {
    std::lock_guard lk(ptr_mu);
    return server ? server->Address() : std::string{};
  }
};

Slot& PlainSlot() {
  // Built on first use, because the slot's mutex asks the default runtime for an executor.
  static Slot s;
  return s;
}
Slot& TlsSlot() {
  static Slot s;
  return s;
}
Slot& UnixSlot() {
  static Slot s;
  return s;
}

awaitable<void> AcceptTCP(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<detail::ServerState> state) {
  while (!state->closed) {
    // The new socket belongs to the context picked here, so the connection need not run on the
    // acceptor's worker.
    auto& ctx = async::Runtime::Default().Next();
    auto [ec, sock] = co_await acc->async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // These errors mean the listener is gone. Others, such as running out of descriptors, may
      // pass, so the loop waits 50 ms rather than spinning.
      if (state->closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      co_await DefaultClock().Sleep(std::chrono::milliseconds(50));
      continue;
    }
    beast::error_code pec;
    // Fails when the peer has already gone; the connection is then still started, with an empty
    // remote address.
    auto peer = sock.remote_endpoint(pec);
    std::string remote = pec ? std::string{} : EndpointText(peer);
    // Read before the call below, whose arguments are evaluated in no fixed order and include the
    // move of sock.
    auto ex = sock.get_executor();
    async::Spawn(ex, detail::RunHttp1(state, tcp::socket(std::move(sock)), beast::flat_buffer{}, std::move(remote)));
  }
}

// Same loop as AcceptTCP, but a unix peer has no IP address, so the remote text stays empty.
awaitable<void> AcceptUnix(std::shared_ptr<unix_sock::acceptor> acc, std::shared_ptr<detail::ServerState> state) {
  while (!state->closed) {
    auto& ctx = async::Runtime::Default().Next();
    auto [ec, sock] = co_await acc->async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (state->closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      co_await DefaultClock().Sleep(std::chrono::milliseconds(50));
      continue;
    }
    auto ex = sock.get_executor();
    async::Spawn(ex, detail::RunHttp1(state, unix_sock::socket(std::move(sock)), beast::flat_buffer{}, std::string{}));
  }
}

std::shared_ptr<detail::ServerState> NewState(const Config& cfg) {
  auto state = std::make_shared<detail::ServerState>();
  // Secret, CORS rules and DNS path are fixed here for the life of this server. The handler owns
  // the router, so the temporary pointer may go.
  state->handler = router(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors)->AsHandler();
  return state;
}

awaitable<void> start(Config cfg) {
  auto& slot = PlainSlot();
  // Held to the end of the function, so overlapping restarts of this kind take turns.
  auto guard = co_await slot.mu.Lock();
  // The old listener must be closed before the same address can be bound again. With an empty Addr
  // this is all that happens, which turns the plain server off.
  co_await slot.Replace(nullptr);
  if (!cfg.Addr.empty()) {
    auto& ctx = async::Runtime::Default().Next();
    auto acc = ListenTCP(ctx, cfg.Addr, cfg.RoutingMark, !cfg.Secret.empty());
    if (!acc) {
      log::Errorln("External controller listen error: {}", acc.error().Message());
    } else {
      std::shared_ptr<tcp::acceptor> a = std::move(*acc);
      // Asked from the socket, since a configured port 0 is replaced by a real one at bind.
      auto address = EndpointText(a->local_endpoint());
      log::Infoln("RESTful API listening at: {}", address);
      auto state = NewState(cfg);
      // Stored before the accept loop starts, so whoever takes the lock next finds this server and
      // can close it. Clients arriving in between wait in the listen queue.
      co_await slot.Replace(std::make_shared<ServerImpl<tcp::acceptor>>(ctx, a, state, address));
      async::Spawn(a->get_executor(), AcceptTCP(a, state));
    }
  }
}

awaitable<void> startUnix(Config cfg) {
  auto& slot = UnixSlot();
  auto guard = co_await slot.mu.Lock();
  co_await slot.Replace(nullptr);
  if (!cfg.UnixAddr.empty()) {
    auto path = constant::Path().Resolve(cfg.UnixAddr);
    std::error_code fec;
    auto dir = std::filesystem::path(path).parent_path();
    Status st = Ok();
    if (!dir.empty() && !std::filesystem::exists(dir, fec)) {
      std::filesystem::create_directories(dir, fec);
      // create_directories is subject to the umask, so the mode of the last directory is set
      // explicitly.
      if (!fec) std::filesystem::permissions(dir, std::filesystem::perms(0755), fec);
      if (fec) st = Failf("mkdir {}: {}", dir.string(), fec.message());
    }
    std::shared_ptr<unix_sock::acceptor> acc;
    asio::io_context* ctx = nullptr;
    // A socket file left by an earlier run would make bind fail, so it is removed first; the
    // result is ignored, as there may be none.
    if (st) {
      ::unlink(path.c_str());
      ctx = &async::Runtime::Default().Next();
      acc = std::make_shared<unix_sock::acceptor>(*ctx);
      beast::error_code ec;
      unix_sock::endpoint ep(path);
      acc->open(ep.protocol(), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      // Only the user the engine runs for may talk to the socket, even
      // when the process has raised privileges.
      if (!ec && (::chown(path.c_str(), ::getuid(), ::getgid()) != 0 || ::chmod(path.c_str(), 0600) != 0))
        ec = beast::error_code(errno, boost::system::system_category());
      // The acceptor is not stored on failure and closes when this function ends; the slot stays
      // empty.
      if (ec) st = Failf("listen unix {}: {}", path, ec.message());
    }
    if (!st) {
      log::Errorln("External controller unix listen error: {}", st.error().Message());
    } else {
      log::Infoln("RESTful API unix listening at: {}", path);
      auto state = NewState(cfg);
      co_await slot.Replace(std::make_shared<ServerImpl<unix_sock::acceptor>>(*ctx, acc, state, path));
      async::Spawn(acc->get_executor(), AcceptUnix(acc, state));
    }
  }
}

awaitable<void> startTLS(Config cfg) {
  auto& slot = TlsSlot();
  auto guard = co_await slot.mu.Lock();
  co_await slot.Replace(nullptr);
  if (!cfg.TLSAddr.empty()) {
    // Built before listening, so a bad certificate setup never leaves a bound port that nobody
    // serves.
    auto ctx = NewServerTlsContext(cfg);
    if (!ctx) {
      log::Errorln("{}", ctx.error().Message());
    } else {
      auto& io = async::Runtime::Default().Next();
      auto acc = ListenTCP(io, cfg.TLSAddr, cfg.RoutingMark, !cfg.Secret.empty());
      if (!acc) {
        log::Errorln("External controller tls listen error: {}", acc.error().Message());
      } else {
        std::shared_ptr<tcp::acceptor> a = std::move(*acc);
        auto address = EndpointText(a->local_endpoint());
        log::Infoln("RESTful API tls listening at: {}", address);
        auto state = NewState(cfg);
        co_await slot.Replace(std::make_shared<ServerImpl<tcp::acceptor>>(io, a, state, address));
        async::Spawn(a->get_executor(), AcceptTLS(a, state, *ctx));
      }
    }
  }
}

}  // namespace

void SetLimits(Limits l) {
  std::lock_guard lk(g_mu);
  g_limits = l;
}
Limits GetLimits() {
  std::lock_guard lk(g_mu);
  return g_limits;
}
// Set this before the servers are created: router() adds the /ui routes only when the path is
// non-empty at that moment.
void SetUIPath(std::string dir) {
  std::lock_guard lk(g_mu);
  g_ui_path = std::move(dir);
}
std::string UIPath() {
  std::lock_guard lk(g_mu);
  return g_ui_path;
}

awaitable<bk::Status> BufferedWriter::Flush() {
  // Only records that the answer has started; nothing is sent from here.
  started_ = true;
  co_return Ok();
}
Result<RawConnPtr> BufferedWriter::Hijack() { return Fail("the connection cannot be taken over"); }

std::shared_ptr<Router> router(bool is_debug, const std::string& secret, const std::string& doh_path,
                               const Cors& cors) {
  auto r = std::make_shared<Router>();
  // Added first and therefore outermost: it also sees requests that match no route or fail
  // authentication.
  r->Use(CorsMiddleware(cors));
  // Without a secret no authentication runs, and this guard stands in front of all routes instead.
  if (secret.empty()) r->Use(CrossOriginGuard(cors.AllowOrigins));
  std::vector<Middleware> auth;
  if (!secret.empty()) auth.push_back(authentication(secret));
  // Authentication is attached to each entry added here, mounted routers included. The /ui and DNS
  // routes below are outside the group and are served without it.
  r->Group(auth, [&](Router& g) {
    g.Get("/", hello);
    g.Get("/logs", getLogs);
    g.Get("/traffic", traffic);
    g.Get("/memory", memory);
    g.Get("/version", version);
    MountResources(g);
    if (is_debug) {
      // The malloc_trim call hands free heap memory back to the system.
      g.Put("/debug/gc", [](Request&, ResponseWriter& w) -> awaitable<void> {
        ::malloc_trim(0);
        w.WriteHeader(http::status::ok);
        co_return;
      });
      // The part after "pprof/" is not looked at; every name gives the same allocator figures.
      g.Get("/debug/pprof/*", [](Request&, ResponseWriter& w) -> awaitable<void> {
        struct mallinfo2 mi = ::mallinfo2();
        PlainText(w, http::status::ok,
                  fmt::format("heap arena: {}\nheap in use: {}\nheap free: {}\nmmapped: {}\n", mi.arena, mi.uordblks,
                              mi.fordblks, mi.hblkhd));
        co_return;
      });
    }
  });
  if (!UIPath().empty()) {
    r->Get("/ui", [](Request&, ResponseWriter& w) -> awaitable<void> {
      w.SetHeader("Location", "/ui/");
      w.WriteHeader(http::status::temporary_redirect);
      co_return;
    });
    r->Get("/ui/*", ServeUI);
  }
  // A path without a leading slash is ignored. The empty method lets one entry serve both GET and
  // POST queries.
  if (!doh_path.empty() && doh_path.front() == '/') {
    r->Handle("", doh_path, dohHandler);
  }
  return r;
}

awaitable<void> ReCreateServerAndWait(Config cfg) {
  // Each kind is replaced under its own lock, so a later re-creation
  // always closes what an earlier one stored.
  co_await start(cfg);
  // Starts only after the plain server is done; a failure there was logged and does not stop the
  // other kinds.
  co_await startTLS(cfg);
  co_await startUnix(cfg);
}

// Returns at once, while the three restarts run as independent tasks, each with its own copy of
// the settings.
void ReCreateServer(Config cfg) {
  auto ex = async::Runtime::Default().NextExecutor();
  async::Spawn(ex, start(cfg));
  async::Spawn(ex, startTLS(cfg));
  // Only the last task may take cfg by move, as the two before it still copy from it.
  async::Spawn(ex, startUnix(std::move(cfg)));
}

// Gives the bound address for "plain" and "tls" and the socket path for "unix"; empty for an
// unknown kind or one with no server running.
std::string ServerAddress(std::string_view kind) {
  if (kind == "plain") return PlainSlot().Address();
  if (kind == "tls") return TlsSlot().Address();
  if (kind == "unix") return UnixSlot().Address();
  return {};
}

awaitable<void> CloseServers() {
  for (Slot* s : {&PlainSlot(), &TlsSlot(), &UnixSlot()}) {
    // Waits for a restart of this kind that is under way, then closes what it stored.
    auto guard = co_await s->mu.Lock();
    co_await s->Replace(nullptr);
  }
}

}  // namespace bk::hub::route
