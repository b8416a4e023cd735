/*
 * Builds an nftables table that redirects locally generated TCP headed for the TUN to a loopback
 * port, then accepts on that port, recovers each connection's original destination and hands both
 * to a handler. Start opens the acceptors first because the rules need their port, then replaces
 * any old table and launches the accept loops. Close removes the table before it stops the
 * acceptors. In mark mode an earlier chain diverts TCP by destination using named sets, which are
 * created empty and filled through UpdateRouteSets once Start has succeeded.
 */
#include "engine/listener/tun/auto_redirect.h"

#include "engine/common/net/tcp_conn.h"
#include "engine/listener/tun/validate.h"
#include "engine/log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nftables/libnftables.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace bk::listener::tun {

namespace asio = boost::asio;
namespace st = ::bk::tun::stack;
using nlohmann::json;

namespace {

// The same option number serves the IPv4 and IPv6 levels; OriginalDst picks the level.
constexpr int kSoOriginalDst = 80;

// nlohmann turns a braced list into an object when every element is a two-item list starting with
// a string, and into an array otherwise. The nesting of braces in these builders therefore decides
// the JSON shape.
json Match(const char* op, json left, json right) {
  return {{"match", {{"op", op}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}
json Meta(const char* key) { return {{"meta", {{"key", key}}}}; }
json Payload(const char* proto, const char* field) { return {{"payload", {{"protocol", proto}, {"field", field}}}}; }
// In a base chain, return ends evaluation and applies the chain policy, here accept, so the packet
// goes on unchanged by later rules.
json Return() { return {{"return", nullptr}}; }

// A single value is written as a plain number and the rest as ordered pairs, so a reversed range
// works too: {22, 22} gives 22, and {6100, 6000} gives [6000, 6100].
json RangeSet(const std::vector<Range>& ranges) {
  json set = json::array();
  for (const auto& r : ranges) {
    if (r.start == r.end) {
      set.push_back(r.start);
    } else {
      set.push_back({{"range", {std::min(r.start, r.end), std::max(r.start, r.end)}}});
    }
  }
  return {{"set", set}};
}

json PrefixSet(const std::vector<component::cidr::Prefix>& prefixes) {
  json set = json::array();
  for (const auto& p : prefixes) {
    auto m = Masked(p);
    set.push_back({{"prefix", {{"addr", m.addr.String()}, {"len", m.bits}}}});
  }
  return {{"set", set}};
}

struct NftCloser {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};

}  // namespace

// Every check comes before the first command is built, so a bad value yields an error and never a
// partial batch. The port must already be bound, which is why 0 is refused.
Result<json> BuildRedirectRules(const AutoRedirectOptions& o, uint16_t port) {
  BK_CHECK(ValidateInterfaceName(o.tun_name));
  BK_CHECK(ValidateMark(o.input_mark));
  BK_CHECK(ValidateMark(o.output_mark));
  if (port == 0) return Fail("invalid redirect port 0");
  if (o.table_name.empty() || o.table_name.size() > 64) return Fail("invalid nftables table name");
  for (char c : o.table_name) {
    // The cast matters: isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return Fail("invalid nftables table name");
  }
  for (const auto& p : o.exclude_address) BK_CHECK(ValidatePrefix(p));
  for (const auto* list : {&o.exclude_src_port, &o.exclude_dst_port}) {
    for (const auto& r : *list) {
      if (r.start > 0xffff || r.end > 0xffff) return Fail("invalid port range");
    }
  }

  const json table = {{"family", "inet"}, {"table", o.table_name}};
  json cmds = json::array();
  cmds.push_back({{"add", {{"table", {{"family", "inet"}, {"name", o.table_name}}}}}});
  // A nat chain sees only the first packet of a connection, and connection tracking applies the
  // result to the rest. The output hook covers traffic made on this host, not forwarded traffic.
  cmds.push_back({{"add",
                   {{"chain",
                     {{"family", "inet"}, {"table", o.table_name}, {"name", "output"}, {"type", "nat"},
                      {"hook", "output"}, {"prio", -100}, {"policy", "accept"}}}}}});
  // Rules run in the order they are added, so the exemptions must all come before the final
  // redirect rule.
  auto rule = [&](json expr) {
    json r = table;
    r["chain"] = "output";
    r["expr"] = std::move(expr);
    cmds.push_back({{"add", {{"rule", r}}}});
  };
  // Only what the routes send into the device: the engine's own sockets
  // are bound elsewhere or carry the output mark.
  rule({Match("!=", Meta("oifname"), o.tun_name), Return()});
  rule({Match("==", Meta("mark"), o.output_mark), Return()});
  // The ip and ip6 address fields have different types, so one set cannot hold both families.
  std::vector<component::cidr::Prefix> v4, v6;
  for (const auto& p : o.exclude_address) (p.addr.Is4() ? v4 : v6).push_back(p);
  if (!v4.empty()) rule({Match("==", Payload("ip", "daddr"), PrefixSet(v4)), Return()});
  if (!v6.empty()) rule({Match("==", Payload("ip6", "daddr"), PrefixSet(v6)), Return()});
  // With include_uid set, a user outside it returns here: for 1000-2000, uid 500 is not
  // redirected. The exclusion follows, so a uid in both lists is exempt.
  if (!o.include_uid.empty()) rule({Match("!=", Meta("skuid"), RangeSet(o.include_uid)), Return()});
  if (!o.exclude_uid.empty()) rule({Match("==", Meta("skuid"), RangeSet(o.exclude_uid)), Return()});
  if (!o.exclude_src_port.empty()) rule({Match("==", Payload("tcp", "sport"), RangeSet(o.exclude_src_port)), Return()});
  if (!o.exclude_dst_port.empty()) rule({Match("==", Payload("tcp", "dport"), RangeSet(o.exclude_dst_port)), Return()});
  // The mark is set before redirect because redirect ends the rule; a statement after it would not
  // run. Traffic other than TCP falls through to the accept policy.
  rule({Match("==", Meta("l4proto"), "tcp"),
        {{"mangle", {{"key", Meta("mark")}, {"value", o.input_mark}}}},
        {{"redirect", {{"port", port}}}}});
  if (o.mark_mode) {
    // All four sets are declared whichever switches are on, because BuildRouteSetUpdate flushes
    // all four and flushing a missing set is an error. The interval flag lets them hold prefixes.
    for (auto [name, type] : {std::pair{"route_address4", "ipv4_addr"}, {"route_address6", "ipv6_addr"},
                              {"route_exclude_address4", "ipv4_addr"}, {"route_exclude_address6", "ipv6_addr"}}) {
      cmds.push_back({{"add",
                       {{"set",
                         {{"family", "inet"}, {"table", o.table_name}, {"name", name}, {"type", type},
                          {"flags", json::array({"interval"})}}}}}});
    }
    // Runs before the nat chain; a changed mark makes the kernel route the
    // packet again, now by the mark rule into the main table.
    cmds.push_back({{"add",
                     {{"chain",
                       {{"family", "inet"}, {"table", o.table_name}, {"name", "output_route"}, {"type", "route"},
                        {"hook", "output"}, {"prio", -150}, {"policy", "accept"}}}}}});
    auto route_rule = [&](json expr) {
      json r = table;
      r["chain"] = "output_route";
      r["expr"] = std::move(expr);
      cmds.push_back({{"add", {{"rule", r}}}});
    };
    // The nat chain runs later, at -100 against -150, and returns on this same mark, so a
    // connection marked here is not redirected to the local server.
    json mark = {{"mangle", {{"key", Meta("mark")}, {"value", o.output_mark}}}};
    route_rule({Match("!=", Meta("oifname"), o.tun_name), Return()});
    route_rule({Match("==", Meta("mark"), o.output_mark), Return()});
    route_rule({Match("!=", Meta("l4proto"), "tcp"), Return()});
    if (o.has_route_address_set) {
      route_rule({Match("!=", Payload("ip", "daddr"), "@route_address4"), mark});
      route_rule({Match("!=", Payload("ip6", "daddr"), "@route_address6"), mark});
    }
    if (o.has_route_exclude_address_set) {
      // The comparison is the reverse of the one above, so an empty exclude set marks nothing.
      route_rule({Match("==", Payload("ip", "daddr"), "@route_exclude_address4"), mark});
      route_rule({Match("==", Payload("ip6", "daddr"), "@route_exclude_address6"), mark});
    }
    // The first route lookup chose the device's address as the source; a
    // marked connection that now leaves elsewhere takes that interface's.
    cmds.push_back({{"add",
                     {{"chain",
                       {{"family", "inet"}, {"table", o.table_name}, {"name", "postrouting"}, {"type", "nat"},
                        {"hook", "postrouting"}, {"prio", 100}, {"policy", "accept"}}}}}});
    json r = table;
    r["chain"] = "postrouting";
    // All three matches must hold: the connection is marked, it leaves by another interface than
    // the TUN, and its source address belongs to this host.
    r["expr"] = {Match("==", Meta("mark"), o.output_mark), Match("!=", Meta("oifname"), o.tun_name),
                 Match("==", {{"fib", {{"flags", json::array({"saddr"})}, {"result", "type"}}}}, "local"),
                 {{"masquerade", nullptr}}};
    cmds.push_back({{"add", {{"rule", r}}}});
  }
  return json{{"nftables", cmds}};
}

// The flushes and additions share one batch, which nftables commits as a single transaction, so
// packets meet either the old contents or the new ones.
Result<json> BuildRouteSetUpdate(const AutoRedirectOptions& o, const RouteSets& sets) {
  json cmds = json::array();
  auto fill = [&](const char* name, const std::vector<component::cidr::Prefix>& all, bool v4) -> Status {
    cmds.push_back({{"flush", {{"set", {{"family", "inet"}, {"table", o.table_name}, {"name", name}}}}}});
    json elems = json::array();
    for (const auto& p : all) {
      // Checked before the family filter, so one bad prefix of either family fails the whole
      // update and nothing is sent.
      BK_CHECK(ValidatePrefix(p));
      if (p.addr.Is4() != v4) continue;
      auto m = Masked(p);
      elems.push_back({{"prefix", {{"addr", m.addr.String()}, {"len", m.bits}}}});
    }
    // The flush alone leaves the set empty, so no add command is needed without elements.
    if (!elems.empty()) {
      cmds.push_back(
          {{"add", {{"element", {{"family", "inet"}, {"table", o.table_name}, {"name", name}, {"elem", elems}}}}}});
    }
    return {};
  };
  BK_CHECK(fill("route_address4", sets.route_address, true));
  BK_CHECK(fill("route_address6", sets.route_address, false));
  BK_CHECK(fill("route_exclude_address4", sets.route_exclude_address, true));
  BK_CHECK(fill("route_exclude_address6", sets.route_exclude_address, false));
  return json{{"nftables", cmds}};
}

Status AutoRedirect::UpdateRouteSets(const RouteSets& sets) {
  // Before Start, after Close or outside mark mode there are no sets to fill. The call then
  // succeeds and the contents are not kept, so pass them again after Start.
  if (!installed_ || !options_.mark_mode) return {};
  BK_TRY(auto batch, BuildRouteSetUpdate(options_, sets));
  return RunNftJson(batch);
}

Status RunNftJson(const json& batch) {
  std::unique_ptr<nft_ctx, NftCloser> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Fail("nftables: cannot create context");
  // This flag also makes libnftables accept JSON as input, which the batch relies on.
  nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  std::string text = batch.dump();
  if (nft_run_cmd_from_buffer(ctx.get(), text.c_str()) != 0) {
    const char* err = nft_ctx_get_error_buffer(ctx.get());
    // The error text belongs to the context, so it is copied into the result before the context is
    // freed.
    return Fail(std::string("nftables: ") + (err && *err ? err : "command failed"));
  }
  return {};
}

Status DeleteNftTable(const std::string& table_name) {
  json list = {{"nftables", json::array({{{"delete", {{"table", {{"family", "inet"}, {"name", table_name}}}}}}})}};
  // A missing table is not an error here.
  std::unique_ptr<nft_ctx, NftCloser> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Fail("nftables: cannot create context");
  nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  std::string text = list.dump();
  if (nft_run_cmd_from_buffer(ctx.get(), text.c_str()) != 0) {
    std::string err = nft_ctx_get_error_buffer(ctx.get());
    // An absent table is recognised by its error text and counts as success, so Start can call
    // this without knowing whether a table exists.
    if (err.find("No such file or directory") != std::string::npos) return {};
    return Fail("nftables: " + err);
  }
  return {};
}

// Shared by both accept loops and the handler posted by Close, so the acceptors can outlive the
// AutoRedirect object. The flag is atomic because Close sets it on the caller's thread.
struct AutoRedirect::Server {
  explicit Server(async::Executor ex) : v4(ex), v6(ex) {}
  asio::ip::tcp::acceptor v4, v6;
  std::atomic<bool> closed{false};
};

namespace {

// Asks the kernel for the destination the connection had before the redirect. An empty result
// makes Accept drop the connection.
std::optional<st::Endpoint> OriginalDst(int fd, bool v4) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, kSoOriginalDst, &ss, &len) != 0) return std::nullopt;
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    return st::Endpoint{st::IpAddress::V4(reinterpret_cast<const uint8_t*>(&a->sin_addr)), ntohs(a->sin_port)};
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  return st::Endpoint{st::IpAddress::V6(reinterpret_cast<const uint8_t*>(&a->sin6_addr)), ntohs(a->sin6_port)};
}

// The raw acceptor pointer points into server, so the shared pointer held by this coroutine keeps
// it valid.
asio::awaitable<void> Accept(std::shared_ptr<AutoRedirect::Server> server, asio::ip::tcp::acceptor* acceptor,
                             std::shared_ptr<TcpConnHandler> handler) {
  for (;;) {
    // Each accepted socket gets the runtime's next executor instead of staying on the acceptor's.
    auto peer_ex = async::Runtime::Default().NextExecutor();
    auto [ec, sock] = co_await acceptor->async_accept(peer_ex, asio::as_tuple(asio::use_awaitable));
    // Tested before the error, so a connection accepted while Close was running is dropped as
    // well.
    if (server->closed.load()) co_return;
    if (ec) {
      // These two errors mean the acceptor was closed; after others the loop goes on accepting.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    boost::system::error_code rec;
    auto remote = sock.remote_endpoint(rec);
    if (rec) continue;
    bool v4 = remote.address().is_v4();
    auto dst = OriginalDst(sock.native_handle(), v4);
    if (!dst) continue;
    NatFlow flow{st::Endpoint::FromAsio(remote.address(), remote.port()), *dst};
    handler->NewTcpConnection(std::make_shared<net::TcpConn>(std::move(sock)), flow);
  }
}

}  // namespace

Status AutoRedirect::Start() {
  auto server = std::make_shared<Server>(ex_);
  boost::system::error_code ec;
  // The same port on both loopback addresses, for the one inet rule.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // A retry means IPv6 could not take the port the kernel gave to IPv4, so both acceptors are
    // replaced and a new port is drawn, up to 16 times.
    server->v4 = asio::ip::tcp::acceptor(ex_);
    server->v6 = asio::ip::tcp::acceptor(ex_);
    asio::ip::tcp::endpoint at4(asio::ip::address_v4::loopback(), 0);
    server->v4.open(at4.protocol(), ec);
    // Each step runs only if the one before succeeded, so one check after the chain covers them
    // all.
    if (!ec) server->v4.bind(at4, ec);
    if (!ec) server->v4.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Error::Wrap("listen for auto redirect", Error::FromCode(ec)));
    port_ = server->v4.local_endpoint().port();
    asio::ip::tcp::endpoint at6(asio::ip::address_v6::loopback(), port_);
    server->v6.open(at6.protocol(), ec);
    if (!ec) server->v6.set_option(asio::ip::v6_only(true), ec);
    if (!ec) server->v6.bind(at6, ec);
    if (!ec) server->v6.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    // No IPv6 loopback at all: IPv4 alone.
    if (ec.value() == EADDRNOTAVAIL) {
      // Leaves the IPv6 acceptor unopened, so is_open() is false below and no loop starts for it.
      // Clearing ec keeps the check after the loop from failing.
      server->v6 = asio::ip::tcp::acceptor(ex_);
      ec = {};
      break;
    }
  }
  if (ec) return Fail(Error::Wrap("listen for auto redirect", Error::FromCode(ec)));
  // Stored before the steps that can still fail, so that Close, which the destructor also calls,
  // can shut the acceptors.
  server_ = server;
  BK_TRY(auto rules, BuildRedirectRules(options_, port_));
  // Adding to an existing table would append the new rules behind the old ones, which may redirect
  // to a port no longer in use.
  BK_CHECK(DeleteNftTable(options_.table_name));
  // Set before the batch runs, because Close deletes the table only when this is true.
  installed_ = true;
  if (auto st = RunNftJson(rules); !st) {
    (void)Close();
    return st;
  }
  // Connections redirected before the loops start wait in the listen backlog.
  async::Spawn(ex_, Accept(server, &server->v4, handler_));
  if (server->v6.is_open()) async::Spawn(ex_, Accept(server, &server->v6, handler_));
  return {};
}

Status AutoRedirect::Close() {
  Status result;
  if (installed_) {
    installed_ = false;
    // The table goes first so that no new connection is redirected to a closing port. A failure is
    // returned, but the acceptors are still closed.
    result = DeleteNftTable(options_.table_name);
  }
  // The move leaves server_ empty, so a second Close does nothing here.
  if (auto s = std::move(server_)) {
    s->closed.store(true);
    // The acceptors are used on ex_, so they are closed there too, which ends the pending accepts.
    // The captured pointer keeps them alive until then.
    asio::post(ex_, [s] {
      boost::system::error_code ec;
      s->v4.close(ec);
      s->v6.close(ec);
    });
  }
  return result;
}

}  // namespace bk::listener::tun
