// In-memory connections for codec tests: a stream whose writes are kept one
// by one and whose reads come from a given input, and a datagram
// connection fed from a queue.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace bk::transport::shadowsocks::sstest {

using Bytes = std::vector<std::byte>;

// A literal is measured up to its first zero byte when it turns into a string_view, so data with
// zero bytes inside needs Hex or a Bytes built by hand.
inline Bytes B(std::string_view s) {
  auto p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}
// Reads two digits per byte. A lone last digit is dropped: "abc" gives the single byte 0xab.
inline Bytes Hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::byte>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Bytes run 3, 10, 17 and so on, cut to 8 bits, so index 36 gives 255 and index 37 gives 6. Since
// 7 is odd the pattern repeats only after 256 bytes, which makes a shifted or swapped piece show
// up in a comparison.
inline Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>(i * 7 + 3);
  return b;
}

// Runs a coroutine to its end on an io_context of its own and returns the result as if it were a
// plain call. The task has to be able to finish with work on that context alone, because out is
// read as soon as run() returns. An exception from the task is carried over and thrown again in
// the caller.
template <class T>
T RunCo(net::asio::awaitable<T> task) {
  net::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  net::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

class MemConn final : public net::Conn {
 public:
  // max_read caps what a single Read returns, which lets a test choose exactly where a read ends
  // inside the input.
  explicit MemConn(Bytes input = {}, std::size_t max_read = SIZE_MAX) : in_(std::move(input)), max_read_(max_read) {}
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    ++reads;
    // Checked ahead of the copy, so a used-up input gives ErrEOF and not a read of 0 bytes.
    if (pos_ >= in_.size()) co_return Fail(ErrEOF());
    std::size_t n = std::min({b.size(), in_.size() - pos_, max_read_});
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    // A refused write leaves both writes and written as they were.
    if (fail_writes) co_return Fail("write failed");
    // With keep off the data is thrown away but written still counts it, so large transfers need
    // not be held in memory.
    if (keep) writes.emplace_back(b.begin(), b.end());
    written += b.size();
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

  // Joins the writes into the byte stream a peer would see; Sizes keeps the boundaries that are
  // lost here.
  Bytes All() const {
    Bytes out;
    for (auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<std::size_t> Sizes() const {
    std::vector<std::size_t> s;
    for (auto& w : writes) s.push_back(w.size());
    return s;
  }

  std::vector<Bytes> writes;
  std::size_t written = 0;
  // Counts calls, including those that end in ErrEOF, so a test can tell whether data came from a
  // buffer or from the connection.
  int reads = 0;
  bool keep = true;
  bool fail_writes = false;

 private:
  Bytes in_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
};

// Makes a new object on each call, so two addresses from the same text are equal in value but
// differ as pointers.
inline net::AddrPtr Udp(std::string_view ap) {
  return std::make_shared<net::UdpAddr>(net::AddrPort::Parse(ap).value());
}

// Hands out queued datagrams from the front and records sent ones in out. An empty queue gives
// ErrEOF at once instead of waiting, so a reader that skips datagrams still comes to an end.
class MemPacketConn final : public net::EnhancePacketConn {
 public:
  struct Datagram {
    Bytes data;
    net::AddrPtr addr;
  };
  net::awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override {
    if (in.empty()) co_return Fail(ErrEOF());
    auto d = std::move(in.front());
    in.pop_front();
    // What does not fit in b is lost, as with a UDP receive, because the whole datagram has
    // already left the queue.
    std::size_t n = std::min(b.size(), d.data.size());
    std::memcpy(b.data(), d.data.data(), n);
    co_return net::PacketRead{n, d.addr};
  }
  net::awaitable<Result<net::PacketData>> WaitReadFrom() override {
    if (in.empty()) co_return Fail(ErrEOF());
    auto d = std::move(in.front());
    in.pop_front();
    // Asks for at least one byte, so that an empty datagram does not request a buffer of size
    // zero.
    auto buf = buf::Buffer::Pooled(d.data.size() ? d.data.size() : 1);
    buf.Write(d.data);
    co_return net::PacketData{std::move(buf), d.addr};
  }
  net::awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    out.push_back({Bytes(b.begin(), b.end()), to});
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

  std::deque<Datagram> in;
  std::vector<Datagram> out;
};

}  // namespace bk::transport::shadowsocks::sstest
