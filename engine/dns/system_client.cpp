/*
 * Provides DNS clients whose answers or servers come from the local process: a fixed response
 * code, the name servers listed in a system file, and clients registered by overlay networks. The
 * system client re-reads its file at intervals, keeps one plain UDP client per server and sends a
 * query to the usable ones as a batch, with default servers as a reserve. Overlay clients hold
 * only a name and look up the registered client at query time. The blacklist and the two overlay
 * registries are shared by the whole process, each under its own lock.
 */
#include "engine/dns/system_client.h"

#include "engine/common/net/addr.h"
#include "engine/common/text/quote.h"
#include "engine/dns/batch_exchange.h"
#include "engine/dns/plain_client.h"
#include "engine/log/log.h"

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

using namespace std::chrono_literals;

// The match is exact and case-sensitive; an unknown name gives nullopt, which is not the same as
// 0, the code for success.
std::optional<std::uint16_t> ParseRCodeName(std::string_view name) {
  static const std::pair<const char*, std::uint16_t> kNames[] = {
      {"success", 0},       {"format_error", 1},    {"server_failure", 2},
      {"name_error", 3},    {"not_implemented", 4}, {"refused", 5},
  };
  for (const auto& [n, c] : kNames)
    if (name == n) return c;
  return std::nullopt;
}

Result<std::shared_ptr<RCodeClient>> RCodeClient::New(std::string_view name) {
  auto rc = ParseRCodeName(name);
  if (!rc) return Fail(fmt::format("unknown rcode {}", text::Quote(name)));
  return std::shared_ptr<RCodeClient>(new RCodeClient(*rc, "rcode://" + std::string(name)));
}

// Nothing is sent: the reply is a copy of the query, so its ID and question match, with the
// response flag and the fixed code set.
async::awaitable<Result<Message>> RCodeClient::ExchangeContext(ContextPtr, const Message& query) {
  Message m = query;
  m.header.response = true;
  m.header.rcode = rcode_;
  co_return m;
}

namespace {

// Entries are compared as text, so an address must be listed in the form net::IpAddr prints, which
// is what the system client looks up.
std::mutex g_blacklist_mu;
std::set<std::string> g_blacklist;

}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(g_blacklist_mu);
  g_blacklist.insert(addrs.begin(), addrs.end());
}
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(g_blacklist_mu);
  for (const auto& a : addrs) g_blacklist.erase(a);
}
// One listed address is enough for true; an empty list gives false.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  std::lock_guard lock(g_blacklist_mu);
  for (const auto& a : addrs)
    if (g_blacklist.count(a)) return true;
  return false;
}

SystemClient::SystemClient(std::string path, DnsDialerPtr dialer, std::vector<DnsClientPtr> default_ns)
    : path_(std::move(path)), dialer_(std::move(dialer)), default_ns_(std::move(default_ns)) {}

// Fails only when the file cannot be opened. A file without usable nameserver lines gives an empty
// list, which callers must treat as a separate case.
Result<std::vector<std::string>> SystemClient::ReadConfig() const {
  std::ifstream in(path_);
  if (!in) return Fail(fmt::format("failed to read {}: {}", path_, std::strerror(errno)));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 65536) break;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, value;
    // Splits on whitespace and takes the first two words; anything after the address is ignored,
    // and a line with one word leaves value empty.
    fields >> key >> value;
    if (key != "nameserver" || value.empty()) continue;
    auto ip = net::IpAddr::Parse(value);
    if (!ip) continue;
    out.push_back(ip->String());
  }
  return out;
}

// Returns the clients of the servers now in the file, re-reading it when over five minutes have
// passed since the last useful read. The lock is held throughout, file read included, so
// concurrent queries do not refresh twice. A read error is reported only if no usable client is
// left from earlier reads.
Result<std::vector<DnsClientPtr>> SystemClient::GetDnsClients() {
  std::lock_guard lock(mu_);
  std::optional<Error> err;
  SysTime now = DefaultClock().Now();
  if (now - last_flush_ > 5min) {
    auto list = ReadConfig();
    if (!list) {
      err = list.error();
    } else {
      log::Debugln("[DNS] system dns update to [{}]", fmt::join(*list, " "));
      std::set<std::string> present(list->begin(), list->end());
      for (const auto& a : *list) {
        // Known servers keep their client. The blacklist is checked only when a client is about to
        // be made, so a later entry does not remove an existing one.
        if (clients_.count(a) || IsSystemDnsBlacklisted({a})) continue;
        clients_[a] = Entry{0, std::make_shared<PlainClient>(net::JoinHostPort(a, "53"), "udp", dialer_)};
      }
      int counted = 0;
      // disable_times is 0 for a listed server and otherwise counts the reads that missed it.
      // Missing servers go unused at once but stay in the map: 13 misses bring the count to 13,
      // and the next one erases the entry. A server that returns before that gets its old client
      // back.
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (present.count(it->first)) {
          it->second.disable_times = 0;
          ++counted;
        } else if (it->second.disable_times > 12) {
          it = clients_.erase(it);
          continue;
        } else {
          ++it->second.disable_times;
        }
        ++it;
      }
      // The time moves on only if a listed server has a client. After a failed or empty read the
      // next call tries again without waiting five minutes.
      if (counted > 0) last_flush_ = now;
    }
  }
  std::vector<DnsClientPtr> out;
  for (const auto& [a, e] : clients_)
    if (e.disable_times == 0) out.push_back(e.client);
  if (out.empty() && err) return Fail(*err);
  return out;
}

// Names the servers of the latest query and not the current file, with a mark when the defaults
// were used.
std::string SystemClient::Address() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> addrs;
  for (const auto& c : last_used_) addrs.push_back(c->Address());
  return fmt::format("system{}({})", last_default_ ? "[defaultNS]" : "", fmt::join(addrs, ","));
}

async::awaitable<Result<Message>> SystemClient::ExchangeContext(ContextPtr ctx, const Message& query) {
  auto clients = GetDnsClients();
  bool use_default = false;
  // The defaults step in both when the file cannot be read and when it yields no usable server.
  if ((!clients || clients->empty()) && !default_ns_.empty()) {
    clients = default_ns_;
    use_default = true;
  }
  if (!clients) co_return Fail(clients.error());
  {
    // The scope ends the lock before the wait below; a mutex must not stay held across a
    // suspension, as the coroutine may resume on another thread.
    std::lock_guard lock(mu_);
    last_used_ = *clients;
    last_default_ = use_default;
  }
  auto r = co_await BatchExchange(ctx, *clients, query);
  if (!r) co_return Fail(r.error());
  co_return std::move(r->msg);
}

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::pair<std::uint64_t, DnsClientPtr>> entries;
  std::atomic<std::uint64_t> counter{0};
};

// Function statics live until the program exits, so the reference kept by the unregister function
// stays valid.
Registry& RegistryOf(OverlayKind kind) {
  static Registry tailscale, easytier;
  return kind == OverlayKind::kTailscale ? tailscale : easytier;
}

}  // namespace

// A later registration under the same name replaces the earlier one. The returned function erases
// the entry only if the ID is still its own: if ID 1 was replaced by ID 2, calling the first
// function changes nothing.
std::function<void()> RegisterOverlayDnsClient(OverlayKind kind, const std::string& name, DnsClientPtr client) {
  Registry& reg = RegistryOf(kind);
  std::uint64_t id = ++reg.counter;
  {
    std::unique_lock lock(reg.mu);
    reg.entries[name] = {id, std::move(client)};
  }
  return [&reg, name, id] {
    std::unique_lock lock(reg.mu);
    auto it = reg.entries.find(name);
    if (it != reg.entries.end() && it->second.first == id) reg.entries.erase(it);
  };
}

std::string OverlayClient::Address() const {
  return (kind_ == OverlayKind::kTailscale ? "tailscale://" : "easytier://") + name_;
}

async::awaitable<Result<Message>> OverlayClient::ExchangeContext(ContextPtr ctx, const Message& query) {
  // The pointer is copied under the lock and used after it is released. The copy keeps the client
  // alive if it is unregistered during the query, and registration is not blocked by a slow
  // answer.
  DnsClientPtr client;
  {
    Registry& reg = RegistryOf(kind_);
    std::shared_lock lock(reg.mu);
    auto it = reg.entries.find(name_);
    if (it != reg.entries.end()) client = it->second.second;
  }
  if (!client)
    co_return Fail(fmt::format("proxy {} does not provide {} DNS", text::Quote(name_),
                               kind_ == OverlayKind::kTailscale ? "Tailscale" : "EasyTier"));
  co_return co_await client->ExchangeContext(ctx, query);
}

}  // namespace bk::dns
