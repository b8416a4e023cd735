// The TCP road: gate, metadata repair, sniffing, outbound choice, bounded
// dial, tracking and relay.
#include "engine/common/async/mutex.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/upstream.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/context/conn_context.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tunnel.h"

#include <boost/asio/this_coro.hpp>

namespace bk::tunnel {

using constant::MetadataPtr;


namespace {

// Closes the connection on whichever path leaves the scope; a null pointer is allowed.
struct Closer {
  net::ConnPtr c;
  ~Closer() {
    if (c) (void)c->Close();
  }
};

// Pulls the client's first bytes into the buffer for at most 200 ms, under
// the peek lock, so outbounds with early data can send them at once.
awaitable<void> BackgroundPeek(std::shared_ptr<net::BufferedConn> conn, std::shared_ptr<async::AsyncMutex> lock,
                               std::shared_ptr<async::AsyncMutex::Guard> held) {
  // lock keeps the mutex alive for as long as the guard may release it.
  (void)lock;
  (void)conn->SetReadDeadline(DefaultClock().Now() + std::chrono::milliseconds(200));
  (void)co_await conn->Peek(1);
  (void)conn->SetReadDeadline(net::kNoDeadline);
  // Unlocking comes last, after the deadline is cleared, so the next lock holder does not inherit
  // the 200 ms limit.
  held->Unlock();
}

}  // namespace

// Runs one inbound connection from acceptance to the end of its relay. The background peek, the
// early-data write and the relay all use the client's reader, and the peek lock makes them take
// turns.
awaitable<void> handleTCPConn(net::ConnPtr raw, MetadataPtr metadata) {
  // No Closer exists yet, so this path closes the raw connection itself.
  if (!StatusAllows(*metadata)) {
    (void)raw->Close();
    co_return;
  }
  auto cc = context::NewConnContext(raw, metadata);
  auto conn = cc->Conn();
  Closer closeIn{conn};
  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: {}", metadata->MarshalJSON());
    co_return;
  }
  fixMetadata(*metadata);
  // The error is kept instead of ending the connection here, because successful sniffing clears
  // it.
  std::optional<Error> preErr;
  if (auto st = preHandleMetadata(*metadata); !st) {
    log::Debugln("[Metadata PreHandle] error: {}", st.error().Message());
    preErr = st.error();
  }
  conn->ResetPeeked();
  if (IsSniffing()) {
    if (auto d = CurrentSniffer(); d && d->Enable()) {
      if (co_await d->TCPSniff(conn, metadata)) preErr.reset();
    }
  }
  if (preErr) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                 metadata->SourceDetail(), metadata->RemoteAddress());
    co_return;
  }

  auto ex = co_await boost::asio::this_coro::executor;
  auto peekLock = std::make_shared<async::AsyncMutex>(ex);
  if (!conn->Peeked()) {
    // The lock is taken before the coroutine is spawned; otherwise the dial could get it first and
    // find no client bytes.
    auto held = std::make_shared<async::AsyncMutex::Guard>(peekLock->TryLock());
    async::Spawn(ex, BackgroundPeek(conn, peekLock, held));
  }

  auto choice = resolveMetadata(metadata);
  if (!choice || !choice->proxy) {
    log::Warnln("[Metadata] parse failed: {}", choice ? std::string("proxy not found") : choice.error().Message());
    co_return;
  }
  auto proxy = choice->proxy;
  auto rule = choice->rule;

  MetadataPtr dialMetadata = metadata;
  if (!metadata->Host.empty()) {
    // A hosts address is dialled as the IP; logs and statistics keep the host.
    if (auto ip = HostsIP(metadata->Host); ip && !IsFakeIP(*ip)) {
      // Set before the clone, so that the dialling copy carries the address too.
      metadata->DstIP = *ip;
      metadata->DNSMode = constant::DNSMode::Hosts;
      if (ip->IsValid()) {
        // Cloned so that clearing the host affects the dial alone.
        dialMetadata = metadata->Clone();
        dialMetadata->Host.clear();
      }
    }
  }

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  // Lives until the function returns, so the context is cancelled on every exit, and after a
  // successful dial only once the relay has ended.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};
  std::int64_t peekedBytes = 0;

  std::function<awaitable<Result<constant::ConnPtr>>(ContextPtr)> dial =
      [proxy, dialMetadata, conn, peekLock, &peekedBytes](ContextPtr c) -> awaitable<Result<constant::ConnPtr>> {
    auto r = co_await proxy->DialContext(c, dialMetadata);
    if (!r) co_return r;
    auto out = *r;
    if (net::NeedHandshake(out.get())) {
      // Waits for a background peek to finish, so the bytes it gathered can go out with the
      // handshake.
      auto g = co_await peekLock->Lock();
      auto held = conn->Reader() ? conn->Reader()->HeldBytes() : std::span<const std::byte>{};
      std::vector<std::byte> first(held.begin(), held.end());
      if (!first.empty()) {
        auto w = co_await out->Write(first);
        if (!w) {
          (void)out->Close();
          auto chain = out->Chains();
          // A chain containing REJECT is returned as a successful dial despite the failed write,
          // so retry sees no error to act on.
          if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) co_return out;
          co_return Fail(w.error());
        }
        // Reached only after the write succeeded, so a failed attempt leaves the bytes in place
        // for the next one. If 300 bytes were sent, the tracker starts at 300 uploaded, and the
        // discard keeps the relay from sending them again.
        peekedBytes = static_cast<std::int64_t>(first.size());
        (void)co_await conn->Discard(first.size());
      }
    }
    co_return out;
  };
  std::function<void(const Error&)> onError = [metadata, rule, proxy](const Error& e) {
    logMetadataErr(*metadata, rule, *proxy, e);
  };
  auto out = co_await retry<constant::ConnPtr>(ctx, dial, onError);
  if (!out) co_return;
  logMetadata(*metadata, rule, **out);
  auto tracker = statistic::NewTCPTracker(*out, &Manager(), metadata, rule, peekedBytes, 0, true);
  // Closing through the tracker also takes it out of the manager's table.
  Closer closeOut{tracker};

  (void)conn->SetReadDeadline(DefaultClock().Now());
  // The deadline of now, set just above, cuts short a peek that is still waiting. The deadline is
  // lifted only once the lock is held, that is, after the peek has ended, and the lock is then
  // kept for the whole relay.
  auto g = co_await peekLock->Lock();
  (void)conn->SetReadDeadline(net::kNoDeadline);
  co_await net::Relay(conn, tracker);
}

}  // namespace bk::tunnel
