// Classic DNS over UDP or TCP to one upstream: each query dials, exchanges
// once and closes. A truncated UDP answer is asked again over TCP.
#pragma once

#include "engine/dns/client.h"
#include "engine/dns/dns_dialer.h"

#include <chrono>

namespace bk::dns {

// Time allowed for writing the query and for reading the answer, both
// counted from the start of an exchange.
inline constexpr Duration kPlainExchangeTimeout = std::chrono::seconds(5);

class PlainClient final : public DnsClient {
 public:
  // addr is "host:port"; network beginning with "tcp" selects TCP.
  PlainClient(std::string_view addr, std::string_view network, DnsDialerPtr dialer);
  std::string Address() const override;
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& query) override;

  const std::string& Schema() const { return schema_; }

 private:
  std::string DialAddress() const;

  std::string host_;
  std::string port_;
  DnsDialerPtr dialer_;
  std::string schema_;
};

// The TCP retry of a truncated UDP answer could not dial: the error keeps
// the truncated answer, so callers can still use what came back.
class TruncatedAnswerError final : public ErrorNode {
 public:
  TruncatedAnswerError(Message answer, const Error& cause)
      : ErrorNode(cause.Message(), cause.Node()), answer_(std::move(answer)) {}
  const Message& Answer() const { return answer_; }

 private:
  Message answer_;
};

// One exchange over an open connection with length framing for "tcp" and
// datagrams for "udp". The connection is closed when time runs out or the
// context ends, which ends a pending read.
async::awaitable<Result<Message>> ExchangeOverConn(ContextPtr ctx, net::ConnPtr conn, bool stream,
                                                   const Message& query, Duration limit = kPlainExchangeTimeout);

}  // namespace bk::dns
