// The multiplex client: a pool of underlying connections, each carrying one
// session, opened on demand through a dial function and kept between
// dials. Every TCP or UDP destination becomes one stream.
#pragma once

#include "engine/common/async/mutex.h"
#include "engine/common/clock/clock.h"
#include "engine/constant/context.h"
#include "engine/transport/mux/protocol.h"
#include "engine/transport/mux/session.h"

#include <functional>
#include <mutex>
#include <vector>

namespace bk::transport::mux {

// Opens one underlying connection.
using DialFunc = std::function<awaitable<Result<net::ConnPtr>>(ContextPtr ctx)>;

struct BrutalOptions {
  bool enabled = false;
  std::uint64_t send_bps = 0;
  std::uint64_t receive_bps = 0;
};

struct ClientOptions {
  DialFunc dial;
  Protocol protocol = Protocol::kH2Mux;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  BrutalOptions brutal;
  // The limit for opening one new underlying connection.
  Duration tcp_timeout = std::chrono::seconds(5);
};

// The destination name of the bandwidth exchange stream of brutal.
inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";

// Makes the session of protocol p over c (h2mux, smux or yamux).
Result<SessionPtr> NewClientSession(boost::asio::any_io_executor ex, net::ConnPtr c, Protocol p);
Result<SessionPtr> NewServerSession(boost::asio::any_io_executor ex, net::ConnPtr c, Protocol p);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();

  awaitable<Result<net::ConnPtr>> DialTcp(ContextPtr ctx, net::SocketAddr destination);
  awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, net::SocketAddr destination);
  // Closes every connection and stream; later dials open new ones.
  Status Reset();

  std::size_t NumConnections() const;
  const ClientOptions& Options() const { return opts_; }

  // The choice rule on a snapshot of stream counts (one per live session
  // that can take a new stream, plus how many are live): the index to use,
  // or nullopt to open a new connection.
  static std::optional<std::size_t> Choose(const ClientOptions& o, const std::vector<std::size_t>& streams,
                                           std::size_t live);

 private:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  awaitable<Result<net::ConnPtr>> OpenStream(ContextPtr ctx);
  awaitable<Result<SessionPtr>> NewConnection(ContextPtr ctx);

  ClientOptions opts_;
  mutable std::mutex mu_;
  std::vector<SessionPtr> sessions_;
  // One choice (and dial) at a time, so concurrent dials see each other's
  // connections and streams; made on first use with that caller's executor.
  std::unique_ptr<async::AsyncMutex> choose_mu_;
};

}  // namespace bk::transport::mux
