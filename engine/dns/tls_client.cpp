/*
 * Sends DNS queries over TLS connections and keeps the ones that worked for later queries.
 * ExchangeContext takes an idle connection or dials through the dialer and a TLS handshake, runs
 * one exchange, then puts the connection back or closes it. While a query runs, its connection is
 * out of the pool, so two queries do not share one. The pool is the state shared between
 * concurrent queries, and its lock is not held across a co_await.
 */
#include "engine/dns/tls_client.h"

#include "engine/common/net/addr.h"
#include "engine/component/ca/tls_client.h"
#include "engine/dns/plain_client.h"

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

namespace {
// Only the exact text "true" switches a flag on; "True", "1" or a missing key leaves it off.
bool Flag(const std::map<std::string, std::string>& p, const std::string& key) {
  auto it = p.find(key);
  return it != p.end() && it->second == "true";
}
}  // namespace

// An address that cannot be split into host and port raises no error here; host_ and port_ just
// stay empty.
TlsClient::TlsClient(std::string_view addr, DnsDialerPtr dialer, const std::map<std::string, std::string>& params)
    : dialer_(std::move(dialer)),
      skip_cert_verify_(Flag(params, "skip-cert-verify")),
      disable_reuse_(Flag(params, "disable-reuse")) {
  if (auto hp = net::SplitHostPort(addr)) {
    host_ = hp->first;
    port_ = hp->second;
  }
  if (auto it = params.find("name-cert-verify"); it != params.end()) name_cert_verify_ = it->second;
}

TlsClient::~TlsClient() {
  for (auto& c : connections_) c->Close();
}

std::string TlsClient::DialAddress() const { return net::JoinHostPort(host_, port_); }
std::string TlsClient::Address() const { return "tls://" + DialAddress(); }

std::size_t TlsClient::IdleConns() const {
  std::lock_guard lock(access_);
  return connections_.size();
}

void TlsClient::ResetConnection() {
  if (disable_reuse_) return;
  std::deque<net::ConnPtr> old;
  {
    std::lock_guard lock(access_);
    old.swap(connections_);
  }
  for (auto& c : old) c->Close();  // Close only schedules the socket's close
}

// Until the handshake succeeds the raw connection is still this method's to close, so both failure
// paths after the dial close it.
async::awaitable<Result<net::ConnPtr>> TlsClient::DialContext(ContextPtr ctx) {
  auto raw = co_await dialer_->DialContext(ctx, "tcp", DialAddress());
  if (!raw) co_return Fail(raw.error());
  ca::Option opt;
  opt.ServerName = host_;
  opt.InsecureSkipVerify = skip_cert_verify_;
  opt.NameCertVerify = name_cert_verify_;
  auto cfg = ca::GetTLSConfig(opt);
  if (!cfg) {
    (*raw)->Close();
    co_return Fail(cfg.error());
  }
  auto tls = co_await ca::Client(ctx, *cfg, *raw);
  if (!tls) {
    (*raw)->Close();
    co_return Fail(tls.error());
  }
  co_return std::move(*tls);
}

async::awaitable<Result<Message>> TlsClient::ExchangeContext(ContextPtr ctx, const Message& query) {
  // Keeps the client alive across the suspensions below, even if the last outside reference is
  // dropped meanwhile.
  auto self = shared_from_this();
  while (true) {
    if (auto err = ctx->Err()) co_return Fail(*err);
    net::ConnPtr conn;
    bool pooled = false;
    if (!disable_reuse_) {
      std::lock_guard lock(access_);
      if (!connections_.empty()) {
        conn = std::move(connections_.back());
        connections_.pop_back();
        pooled = true;
      }
    }
    if (!conn) {
      auto d = co_await DialContext(ctx);
      if (!d) co_return Fail(d.error());
      conn = std::move(*d);
    }
    // The exchange has its own 5 s limit; the caller's context bounds the dial.
    auto r = co_await ExchangeOverConn(Context::Background(), conn, true, query);
    if (r) {
      if (disable_reuse_) {
        conn->Close();
      } else {
        // Taken out of the pool under the lock but closed after the lock is released.
        net::ConnPtr pushed_out;
        {
          std::lock_guard lock(access_);
          if (connections_.size() >= kMaxIdleTlsConns) {
            pushed_out = std::move(connections_.front());
            connections_.pop_front();
          }
          connections_.push_back(conn);
        }
        if (pushed_out) pushed_out->Close();
      }
      co_return r;
    }
    conn->Close();
    // An idle connection may have gone stale, so its failure is not final: the loop tries the next
    // one and dials when the pool is empty. With two dead idle connections, the third pass dials,
    // and a failure there is returned.
    if (!pooled) co_return r;
  }
}

}  // namespace bk::dns
