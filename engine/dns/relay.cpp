/*
 * Turns raw DNS packets into raw answers by unpacking them, asking a service and packing its
 * reply. RelayDnsConn does this in a loop over a stream, reading each query and writing each
 * answer through one pooled buffer, with the process-wide default service looked up afresh per
 * query. LookupIP4P stands apart and rewrites an address and port.
 */
#include "engine/dns/relay.h"

#include "engine/common/buf/buffer.h"
#include "engine/log/log.h"

#include <atomic>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

using namespace dnsmsg;

// An unreadable packet returns an error, as there is no question to reply to. A missing or failing
// service still yields a packet, a SERVFAIL reply to the query.
async::awaitable<Result<std::vector<std::uint8_t>>> RelayDnsPacket(ContextPtr ctx, ServicePtr service,
                                                                   std::span<const std::uint8_t> raw,
                                                                   std::size_t size_limit) {
  auto q = Message::Unpack(raw);
  if (!q) co_return Fail(q.error());
  Result<Message> r = Fail("couldn't find ip");
  if (service) r = co_await service->ServeMsg(ctx, *q);
  if (!r) {
    Message fail = q->Reply();
    fail.header.rcode = rcode::kServerFailure;
    co_return fail.Pack();
  }
  SetReplyHeader(*r, *q);
  // A limit of 4096 with a query size of 512 cuts to 512; a limit of 0 skips the cut, as streams
  // need.
  if (size_limit > 0) r->Truncate(std::min<std::size_t>(size_limit, q->UdpSize()));
  r->compress = true;
  co_return r->Pack();
}

namespace {
ServicePtr& defaultService() {
  static ServicePtr s;
  return s;
}
constexpr std::size_t kRelayBufferSize = 16 * 1024;
constexpr auto kQueryTimeout = std::chrono::seconds(5);
}  // namespace

// Atomic access lets the service be swapped while queries run; a query that has loaded the old one
// keeps it alive.
void SetDefaultService(ServicePtr service) { std::atomic_store(&defaultService(), std::move(service)); }
ServicePtr DefaultService() { return std::atomic_load(&defaultService()); }

async::awaitable<void> RelayDnsConn(ContextPtr ctx, net::ConnPtr conn, Duration read_timeout) {
  buf::Buffer work = buf::Buffer::Pooled(kRelayBufferSize);
  auto bytes = work.FreeBytes().first(kRelayBufferSize);
  for (;;) {
    if (ctx->Err()) break;
    if (read_timeout > Duration::zero()) {
      // Renewed for each message, so it bounds the wait for one query and not the life of the
      // connection.
      if (!conn->SetReadDeadline(DefaultClock().Now() + read_timeout)) break;
    }
    std::array<std::byte, 2> head{};
    if (!co_await net::ReadFull(*conn, head)) break;
    std::size_t n = std::to_integer<std::size_t>(head[0]) << 8 | std::to_integer<std::size_t>(head[1]);
    // Keeps two bytes spare for the length prefix, so the largest query is 16382 bytes.
    if (n + 2 > bytes.size()) break;
    if (!co_await net::ReadFull(*conn, bytes.first(n))) break;
    auto [qctx, cancel] = Context::WithTimeout(ctx, kQueryTimeout);
    auto query = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
    auto answer = co_await RelayDnsPacket(qctx, DefaultService(), query, 0);
    cancel();
    if (!answer || answer->size() > 0xffff || answer->size() + 2 > bytes.size()) break;
    // The answer overwrites the query in the same buffer, which is possible because RelayDnsPacket
    // has finished and returned its own vector.
    bytes[0] = std::byte(answer->size() >> 8);
    bytes[1] = std::byte(answer->size() & 0xff);
    std::memcpy(bytes.data() + 2, answer->data(), answer->size());
    if (!co_await net::WriteAll(*conn, bytes.first(answer->size() + 2))) break;
  }
  (void)conn->Close();
}

std::pair<net::IpAddr, std::string> LookupIP4P(const net::IpAddr& ip, std::string port, bool enabled) {
  if (!enabled || !ip.Is6() || ip.Is4In6()) return {ip, std::move(port)};
  auto b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {ip, std::move(port)};
  // Bytes 0x1f and 0x90 give 31 * 256 + 144 = 8080, which replaces the port passed in.
  std::string new_port = std::to_string(b[10] << 8 | b[11]);
  net::IpAddr v4 = net::IpAddr::V4(b[12], b[13], b[14], b[15]);
  log::Debugln("Convert IP4P address {} to {}", ip.String(), net::JoinHostPort(v4.String(), new_port));
  return {v4, new_port};
}

}  // namespace bk::dns
