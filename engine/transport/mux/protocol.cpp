/*
 * Encodes and reads the small binary messages around a multiplexed session: the session request,
 * the request and response of each stream, and length-prefixed packets. ClientStream and
 * ClientPacketStream send the stream request through RequestOnce, joined to the first payload
 * where there is one, and check the server's response on the first read. PaddingConn frames the
 * first records in each direction with random filler, so both ends must start and stop framing at
 * the same point in the byte stream. Two-byte integers are big-endian throughout.
 */
#include "engine/transport/mux/protocol.h"

#include "engine/common/async/mutex.h"

#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <mutex>
#include <random>

namespace bk::transport::mux {

namespace {

constexpr std::uint16_t kFlagUdp = 1;
constexpr std::uint16_t kFlagAddr = 2;
constexpr std::uint8_t kStatusSuccess = 0;
constexpr std::uint8_t kStatusError = 1;
// Number of framed records in each direction. Both ends count to it and then switch to raw bytes,
// so changing it on one side alone breaks the connection.
constexpr int kFirstPaddings = 16;
constexpr std::size_t kMaxMessage = 64 * 1024;

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}
// Filler of 256 to 767 bytes: varies record sizes without much overhead.
std::size_t PaddingLen() { return 256 + static_cast<std::size_t>(Rng()() % 512); }
void AppendFiller(std::vector<std::byte>& out, std::size_t n) {
  auto& rng = Rng();
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::byte(rng() & 0xff));
}

void PutBE16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v));
}
// For example, bytes 0x01 0x2C give 1 * 256 + 44 = 300.
std::uint16_t BE16(const std::byte* p) { return static_cast<std::uint16_t>(std::uint16_t(p[0]) << 8 | std::uint16_t(p[1])); }

awaitable<Result<std::uint8_t>> ReadByte(net::Conn& c) {
  std::array<std::byte, 1> b;
  BK_CO_CHECK(co_await net::ReadFull(c, b));
  co_return std::uint8_t(b[0]);
}
awaitable<Result<std::uint16_t>> ReadBE16(net::Conn& c) {
  std::array<std::byte, 2> b;
  BK_CO_CHECK(co_await net::ReadFull(c, b));
  co_return BE16(b.data());
}
// Reads n bytes and drops them. The buffer stays under 64 KiB because callers pass lengths taken
// from 16-bit fields.
awaitable<Status> Skip(net::Conn& c, std::size_t n) {
  std::vector<std::byte> junk(n);
  co_return co_await net::ReadFull(c, junk);
}

}  // namespace

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::kH2Mux;
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  return Failf("unknown protocol: {}", name);
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kSmux:
      return "smux";
    case Protocol::kYamux:
      return "yamux";
    case Protocol::kH2Mux:
      return "h2mux";
  }
  return "h2mux";
}

// Version 0 is just two bytes and leaves out the padding flag, as ReadRequest expects none there.
// With version 1 and 300 bytes of filler the message is 1 + 1 + 1 + 2 + 300 = 305 bytes.
std::vector<std::byte> EncodeRequest(const Request& r) {
  std::vector<std::byte> out;
  out.push_back(std::byte(r.version));
  out.push_back(std::byte(static_cast<std::uint8_t>(r.protocol)));
  if (r.version >= 1) {
    out.push_back(std::byte(r.padding ? 1 : 0));
    if (r.padding) {
      auto n = PaddingLen();
      PutBE16(out, static_cast<std::uint16_t>(n));
      AppendFiller(out, n);
    }
  }
  return out;
}

awaitable<Result<Request>> ReadRequest(net::Conn& c) {
  Request r;
  BK_CO_TRY(r.version, co_await ReadByte(c));
  if (r.version > 1) co_return Failf("unsupported version: {}", r.version);
  BK_CO_TRY(auto p, co_await ReadByte(c));
  if (p > 2) co_return Failf("unsupported protocol: {}", p);
  r.protocol = static_cast<Protocol>(p);
  if (r.version == 1) {
    BK_CO_TRY(auto pad, co_await ReadByte(c));
    r.padding = pad != 0;
    if (r.padding) {
      BK_CO_TRY(auto n, co_await ReadBE16(c));
      // The filler must be read off here, or the bytes that follow the request would be misread.
      BK_CO_CHECK(co_await Skip(c, n));
    }
  }
  co_return r;
}

// Writes a type byte, the address and the port in the SOCKS5 layout: 7 bytes for IPv4, 19 for
// IPv6, and 1 + 1 + 11 + 2 = 15 for an 11-character domain. On failure nothing has been added to
// out.
Status AppendSocksAddr(std::vector<std::byte>& out, const net::SocketAddr& a) {
  if (a.IsIP()) {
    // An IPv4-mapped IPv6 address is reduced first, so it goes out as type 1 with four bytes.
    auto ip = a.Addr().Unmap();
    auto b = ip.Bytes();
    out.push_back(std::byte(ip.Is4() ? 1 : 4));
    for (auto x : b) out.push_back(std::byte(x));
  } else if (a.IsFqdn()) {
    if (a.Fqdn().size() > 255) return Fail("domain name too long");
    out.push_back(std::byte(3));
    out.push_back(std::byte(a.Fqdn().size()));
    for (char ch : a.Fqdn()) out.push_back(std::byte(ch));
  } else {
    return Fail("invalid destination address");
  }
  PutBE16(out, a.Port());
  return Ok();
}

awaitable<Result<net::SocketAddr>> ReadSocksAddr(net::Conn& c) {
  BK_CO_TRY(auto atyp, co_await ReadByte(c));
  net::SocketAddr out;
  switch (atyp) {
    case 1: {
      std::array<std::uint8_t, 4> b;
      BK_CO_CHECK(co_await net::ReadFull(c, std::as_writable_bytes(std::span(b))));
      // Port 0 is a placeholder in all three forms; the real port follows the address and is set
      // after the switch.
      out = net::SocketAddr(net::IpAddr::V4(b), 0);
      break;
    }
    case 4: {
      std::array<std::uint8_t, 16> b;
      BK_CO_CHECK(co_await net::ReadFull(c, std::as_writable_bytes(std::span(b))));
      out = net::SocketAddr(net::IpAddr::V6(b), 0);
      break;
    }
    case 3: {
      BK_CO_TRY(auto n, co_await ReadByte(c));
      std::string host(n, '\0');
      BK_CO_CHECK(co_await net::ReadFull(c, std::as_writable_bytes(std::span(host))));
      out = net::SocketAddr::FromHost(host, 0);
      break;
    }
    default:
      co_return Failf("unknown address type: {}", atyp);
  }
  BK_CO_TRY(auto port, co_await ReadBE16(c));
  out.SetPort(port);
  co_return out;
}

Result<std::vector<std::byte>> EncodeStreamRequest(const StreamRequest& r) {
  std::vector<std::byte> out;
  std::uint16_t flags = 0;
  if (r.udp) {
    flags |= kFlagUdp;
    // The address flag counts only together with UDP, and ReadStreamRequest applies the same rule.
    // Both set give 1 | 2 = 3.
    if (r.packet_addr) flags |= kFlagAddr;
  }
  PutBE16(out, flags);
  BK_CHECK(AppendSocksAddr(out, r.destination));
  return out;
}

awaitable<Result<StreamRequest>> ReadStreamRequest(net::Conn& c) {
  BK_CO_TRY(auto flags, co_await ReadBE16(c));
  StreamRequest r;
  BK_CO_TRY(r.destination, co_await ReadSocksAddr(c));
  r.udp = flags & kFlagUdp;
  r.packet_addr = r.udp && (flags & kFlagAddr);
  co_return r;
}

std::vector<std::byte> EncodeStreamResponse(const std::optional<std::string>& error) {
  std::vector<std::byte> out;
  if (!error) {
    out.push_back(std::byte(kStatusSuccess));
    return out;
  }
  out.push_back(std::byte(kStatusError));
  // Unsigned varint length, then the text.
  std::uint64_t n = error->size();
  // Low seven bits go first, with the top bit set while more follow. A length of 300 becomes 0xAC
  // 0x02, since 300 & 0x7f is 44 and 300 >> 7 is 2.
  while (n >= 0x80) {
    out.push_back(std::byte((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(std::byte(n));
  for (char ch : *error) out.push_back(std::byte(ch));
  return out;
}

// Success is a status byte alone. An error status carries text, which comes back as this call's
// own failure, so callers need no separate case for a refusal by the server.
awaitable<Status> ReadStreamResponse(net::Conn& c) {
  BK_CO_TRY(auto status, co_await ReadByte(c));
  if (status == kStatusSuccess) co_return Ok();
  if (status != kStatusError) co_return Failf("unknown response status: {}", status);
  std::uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    // Shifts run 0, 7 and so on up to 63, so at most ten bytes are read before the length is
    // refused, and the shift stays below the 64-bit width.
    if (shift > 63) co_return Fail("invalid response message length");
    BK_CO_TRY(auto b, co_await ReadByte(c));
    n |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  // Checked before the allocation, as the length comes from the peer.
  if (n > kMaxMessage) co_return Fail("response message too long");
  std::string msg(n, '\0');
  BK_CO_CHECK(co_await net::ReadFull(c, std::as_writable_bytes(std::span(msg))));
  co_return Fail(msg);
}

// A null addr leaves the address out, and the reader must then pass with_addr as false.
Result<std::vector<std::byte>> EncodePacket(std::span<const std::byte> payload, const net::SocketAddr* addr) {
  if (payload.size() > 0xFFFF) return Fail("packet too large");
  std::vector<std::byte> out;
  // The 24 spare bytes cover the largest IP form: 1 + 16 + 2 for address and port plus 2 for the
  // length, 21 in all. A long domain makes the vector grow.
  out.reserve(payload.size() + 24);
  if (addr) BK_CHECK(AppendSocksAddr(out, *addr));
  PutBE16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Consumes one whole packet, so the next call starts on a packet boundary. When packets carry no
// address, fixed is returned as the source.
awaitable<Result<std::pair<std::vector<std::byte>, net::SocketAddr>>> ReadPacket(net::Conn& c, bool with_addr,
                                                                                 const net::SocketAddr& fixed) {
  net::SocketAddr from = fixed;
  if (with_addr) {
    BK_CO_TRY(from, co_await ReadSocksAddr(c));
  }
  BK_CO_TRY(auto n, co_await ReadBE16(c));
  std::vector<std::byte> data(n);
  BK_CO_CHECK(co_await net::ReadFull(c, data));
  co_return std::pair{std::move(data), from};
}

namespace {

// Forwards everything to the wrapped connection.
class ConnWrapper : public net::Conn {
 public:
  explicit ConnWrapper(net::ConnPtr c) : c_(std::move(c)) {}
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return c_.get(); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }

 protected:
  net::ConnPtr c_;
};

// A record is a 2-byte data length, a 2-byte filler length, the data, then the filler. Reads and
// writes count their records separately.
class PaddingConn final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    // The rest of a record's data comes before anything else. With 1000 data bytes, 300 of filler
    // and a 400-byte buffer, full reads return 400, 400 and 200, and the call after that skips the
    // 300 first.
    if (read_remaining_ > 0) {
      auto r = co_await c_->Read(b.first(std::min(b.size(), read_remaining_)));
      if (r) read_remaining_ -= *r;
      co_return r;
    }
    if (padding_remaining_ > 0) {
      // Filler is skipped at the start of the next read, so data is returned without waiting for
      // the filler behind it.
      BK_CO_CHECK(co_await Skip(*c_, padding_remaining_));
      padding_remaining_ = 0;
    }
    if (read_padding_ < kFirstPaddings) {
      // A record may carry no data (only filler): read on to the next.
      for (;;) {
        std::array<std::byte, 4> hdr;
        BK_CO_CHECK(co_await net::ReadFull(*c_, hdr));
        std::size_t size = BE16(hdr.data());
        std::size_t pad = BE16(hdr.data() + 2);
        ++read_padding_;
        if (size == 0) {
          BK_CO_CHECK(co_await Skip(*c_, pad));
          // Empty records use up the quota too; if this was the last framed one, what follows is
          // raw.
          if (read_padding_ < kFirstPaddings) continue;
          co_return co_await c_->Read(b);
        }
        auto r = co_await c_->Read(b.first(std::min(b.size(), size)));
        if (!r) co_return r;
        read_remaining_ = size - *r;
        padding_remaining_ = pad;
        co_return r;
      }
    }
    co_return co_await c_->Read(b);
  }

  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    std::size_t done = 0;
    // Data is cut to what a 16-bit length can hold: 70000 bytes go out as records of 65535 and
    // 4465. An empty write sends no record and uses none of the quota.
    while (done < b.size() && write_padding_ < kFirstPaddings) {
      auto chunk = b.subspan(done, std::min<std::size_t>(b.size() - done, 0xFFFF));
      std::vector<std::byte> rec;
      auto pad = PaddingLen();
      rec.reserve(4 + chunk.size() + pad);
      PutBE16(rec, static_cast<std::uint16_t>(chunk.size()));
      PutBE16(rec, static_cast<std::uint16_t>(pad));
      rec.insert(rec.end(), chunk.begin(), chunk.end());
      AppendFiller(rec, pad);
      BK_CO_CHECK(co_await net::WriteAll(*c_, rec));
      ++write_padding_;
      done += chunk.size();
    }
    // The quota can run out partway through a call, and the remainder then goes raw.
    if (done < b.size()) BK_CO_CHECK(co_await net::WriteAll(*c_, b.subspan(done)));
    co_return b.size();
  }

 private:
  int read_padding_ = 0, write_padding_ = 0;
  std::size_t read_remaining_ = 0, padding_remaining_ = 0;
};

// The request is sent once, by whichever of write or read comes first.
class RequestOnce {
 public:
  explicit RequestOnce(std::vector<std::byte> req) : req_(std::move(req)) {}
  // Sends the request (with payload) unless sent; true when it was sent now.
  awaitable<Result<bool>> Send(net::Conn& c, std::span<const std::byte> payload) {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard l(mu_);
      // Made on first use because the executor is taken from the running coroutine; mu_ keeps two
      // first callers from each making one.
      if (!mu_async_) mu_async_ = std::make_unique<async::AsyncMutex>(ex);
    }
    auto g = co_await mu_async_->Lock();
    // A caller that waited here while another task sent the request gets false: its payload has
    // not gone out, and it must write that itself.
    if (sent_) co_return false;
    std::vector<std::byte> out = req_;
    out.insert(out.end(), payload.begin(), payload.end());
    BK_CO_CHECK(co_await net::WriteAll(c, out));
    sent_ = true;
    co_return true;
  }
  bool Sent() const { return sent_.load(); }

 private:
  std::vector<std::byte> req_;
  std::mutex mu_;
  std::unique_ptr<async::AsyncMutex> mu_async_;
  std::atomic<bool> sent_{false};
};

class ClientStream final : public ConnWrapper {
 public:
  ClientStream(net::ConnPtr c, std::vector<std::byte> req) : ConnWrapper(std::move(c)), req_(std::move(req)) {}

  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    if (!req_.Sent()) {
      BK_CO_TRY(bool now, co_await req_.Send(*c_, b));
      if (now) co_return b.size();
    }
    co_return co_await c_->Write(b);
  }
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    // The response precedes the server's data and must be stripped once. The flag has no lock, so
    // reads are expected one at a time.
    if (!response_read_) {
      // A server that speaks first still needs the request to start.
      if (!req_.Sent()) BK_CO_CHECK(co_await req_.Send(*c_, {}));
      BK_CO_CHECK(co_await ReadStreamResponse(*c_));
      response_read_ = true;
    }
    co_return co_await c_->Read(b);
  }
  bool NeedHandshake() const override { return !req_.Sent(); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }

 private:
  RequestOnce req_;
  bool response_read_ = false;
};

class ClientPacketStream final : public net::PacketConn {
 public:
  ClientPacketStream(net::ConnPtr c, std::vector<std::byte> req, net::SocketAddr dest)
      : c_(std::move(c)), req_(std::move(req)), dest_(std::move(dest)) {}

  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override {
    if (!response_read_) {
      if (!req_.Sent()) BK_CO_CHECK(co_await req_.Send(*c_, {}));
      BK_CO_CHECK(co_await ReadStreamResponse(*c_));
      response_read_ = true;
    }
    BK_CO_TRY(auto pkt, co_await ReadPacket(*c_, true, dest_));
    // A datagram larger than the buffer is cut, as a socket would.
    std::size_t n = std::min(b.size(), pkt.first.size());
    std::memcpy(b.data(), pkt.first.data(), n);
    co_return net::PacketRead{n, std::make_shared<net::HostAddr>("udp", pkt.second)};
  }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    net::SocketAddr dst = dest_;
    // A HostAddr is taken as it stands, other types are tried as address and port, and with
    // neither the packet goes to the default destination.
    if (to) {
      if (auto* h = dynamic_cast<const net::HostAddr*>(to.get())) {
        dst = h->Value();
      } else if (auto ap = to->AddrPort()) {
        dst = net::SocketAddr(*ap);
      }
    }
    BK_CO_TRY(auto pkt, EncodePacket(b, &dst));
    if (!req_.Sent()) {
      BK_CO_TRY(bool now, co_await req_.Send(*c_, pkt));
      if (now) co_return b.size();
    }
    BK_CO_CHECK(co_await net::WriteAll(*c_, pkt));
    co_return b.size();
  }
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  RequestOnce req_;
  net::SocketAddr dest_;
  bool response_read_ = false;
};

}  // namespace

net::ConnPtr NewPaddingConn(net::ConnPtr c) { return std::make_shared<PaddingConn>(std::move(c)); }

// Takes over the stream: if the destination cannot be encoded, the stream is closed and null is
// returned. Nothing is sent here; the request waits for the first Write or Read.
net::ConnPtr NewClientStream(net::ConnPtr stream, StreamRequest request) {
  auto req = EncodeStreamRequest(request);
  if (!req) {
    (void)stream->Close();
    return nullptr;
  }
  return std::make_shared<ClientStream>(std::move(stream), std::move(*req));
}

net::PacketConnPtr NewClientPacketStream(net::ConnPtr stream, StreamRequest request) {
  // Both are forced on because ClientPacketStream puts an address on each packet it writes and
  // expects one on each it reads.
  request.udp = true;
  request.packet_addr = true;
  auto req = EncodeStreamRequest(request);
  if (!req) {
    (void)stream->Close();
    return nullptr;
  }
  return std::make_shared<ClientPacketStream>(std::move(stream), std::move(*req), request.destination);
}

}  // namespace bk::transport::mux
