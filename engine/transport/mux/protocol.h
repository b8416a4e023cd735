// What travels inside the multiplexed connections besides the session
// framing: the protocol request that opens each underlying connection, the
// request and response that open each stream, the packet framing of UDP
// streams, and the padding of the first records of a padded connection.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bk::transport::mux {

using net::awaitable;

enum class Protocol : std::uint8_t { kSmux = 0, kYamux = 1, kH2Mux = 2 };
// "smux", "yamux", "h2mux"; empty means "h2mux". Other names fail with
// "unknown protocol: <name>".
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol p);

// Version 0 carries only the protocol; version 1 adds the padding flag and,
// when padding, a random-length filler.
struct Request {
  std::uint8_t version = 0;
  Protocol protocol = Protocol::kH2Mux;
  bool padding = false;
};
std::vector<std::byte> EncodeRequest(const Request& r);
awaitable<Result<Request>> ReadRequest(net::Conn& c);

// The first bytes of a stream: flags and the destination.
struct StreamRequest {
  bool udp = false;
  // UDP only: every packet carries its own address.
  bool packet_addr = false;
  net::SocketAddr destination;
};
Result<std::vector<std::byte>> EncodeStreamRequest(const StreamRequest& r);
awaitable<Result<StreamRequest>> ReadStreamRequest(net::Conn& c);

// The server's answer: status 0, or 1 with a message.
std::vector<std::byte> EncodeStreamResponse(const std::optional<std::string>& error);
awaitable<Status> ReadStreamResponse(net::Conn& c);

// Address type 1 (IPv4), 3 (domain) or 4 (IPv6), the address, then the
// big-endian port.
Status AppendSocksAddr(std::vector<std::byte>& out, const net::SocketAddr& a);
awaitable<Result<net::SocketAddr>> ReadSocksAddr(net::Conn& c);

// The first 16 records each way carry a length, a filler length and the
// filler; later bytes pass as they are.
net::ConnPtr NewPaddingConn(net::ConnPtr c);

// A TCP stream of the client: the request goes out with the first write
// (or before the first read), the response is read before the first data.
net::ConnPtr NewClientStream(net::ConnPtr stream, StreamRequest request);
// A UDP stream of the client in the per-packet address form.
net::PacketConnPtr NewClientPacketStream(net::ConnPtr stream, StreamRequest request);

// The server side of the packet forms: a packet is [address] length payload.
awaitable<Result<std::pair<std::vector<std::byte>, net::SocketAddr>>> ReadPacket(net::Conn& c, bool with_addr,
                                                                                 const net::SocketAddr& fixed);
Result<std::vector<std::byte>> EncodePacket(std::span<const std::byte> payload, const net::SocketAddr* addr);

}  // namespace bk::transport::mux
