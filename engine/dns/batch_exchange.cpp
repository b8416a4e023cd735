/*
 * Sends one query to several upstreams at the same time and returns the first answer that counts.
 * The walk starts an AskOne task per ordinary client in a picker, then waits for the first
 * success; a fixed-rcode client is instead asked on the spot and its result ends the exchange. If
 * the tasks fail, the first error becomes the cause of the combined one.
 */
#include "engine/dns/batch_exchange.h"

#include "engine/common/picker/picker.h"
#include "engine/dns/msg.h"
#include "engine/log/log.h"

#include <boost/asio/this_coro.hpp>

namespace bk::dns {

using namespace dnsmsg;

const Error& ErrAllFailed() {
  static const Error e("all DNS requests failed");
  return e;
}

namespace {

// Holds what it needs by value or shared pointer, since a losing task can still be running after
// BatchExchange has returned.
async::awaitable<Result<std::optional<Message>>> AskOne(DnsClientPtr client, ContextPtr ctx,
                                                        std::shared_ptr<const Message> query,
                                                        std::shared_ptr<const bool> cache, std::string name,
                                                        std::string qtype) {
  log::Debugln("[DNS] resolve {} {} from {}", name, qtype, client->Address());
  auto r = co_await client->ExchangeContext(ctx, *query);
  if (!r) co_return std::unexpected(r.error());
  std::uint16_t rc = r->header.rcode;
  // Turned into an error so that the picker keeps waiting for a better answer; other codes, such
  // as a name that does not exist, count as answers.
  if (*cache && (rc == rcode::kServerFailure || rc == rcode::kRefused))
    co_return Fail("server failure: " + RcodeString(rc));
  log::Debugln("[DNS] {} --> {} from {}", name, MsgToLogString(*r), client->Address());
  co_return std::optional<Message>(std::move(*r));
}

}  // namespace

async::awaitable<Result<BatchResult>> BatchExchange(ContextPtr ctx, std::vector<DnsClientPtr> clients,
                                                    Message query) {
  auto cache = std::make_shared<bool>(true);
  auto ex = co_await boost::asio::this_coro::executor;
  auto [picker, pctx] = picker::Picker<std::optional<Message>>::WithTimeout(ex, ctx, kExchangeTimeout);
  // Closes the picker on every way out, the early returns of the walk included.
  struct CloseOnExit {
    std::shared_ptr<picker::Picker<std::optional<Message>>> p;
    ~CloseOnExit() { p->Close(); }
  } close_on_exit{picker};

  std::string name, qtype;
  // Read before the query is moved away below; without a question the logs just show empty texts.
  if (!query.question.empty()) {
    name = TrimDots(query.question[0].name);
    qtype = TypeString(query.question[0].qtype);
  }
  auto shared_query = std::make_shared<const Message>(std::move(query));
  for (const auto& client : clients) {
    if (client->IsFixedRcode()) {
      *cache = false;
      auto r = co_await client->ExchangeContext(pctx, *shared_query);
      if (!r) co_return std::unexpected(r.error());
      co_return BatchResult{std::move(*r), false};
    }
    picker->Go([client, pctx = pctx, shared_query, cache, name, qtype]() {
      return AskOne(client, pctx, shared_query, cache, name, qtype);
    });
  }
  auto kept = co_await picker->Wait();
  // The flag is still true here, because the walk returns as soon as it has cleared it.
  if (kept) co_return BatchResult{std::move(*kept), *cache};
  if (auto first = picker->Error()) {
    co_return Fail(Error::WithCause(fmt::format("{}, first error: {}", ErrAllFailed().Message(), first->Message()),
                                    *first));
  }
  // Reached when no task left an error, as with an empty client list.
  co_return Fail(ErrAllFailed());
}

}  // namespace bk::dns
