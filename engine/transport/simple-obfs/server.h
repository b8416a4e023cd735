// The server sides of the simple-obfs camouflage, for the inbound listener:
// they take the client's disguised first payload and answer with the
// matching fake response.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/common/pool/pool.h"

#include <vector>

namespace bk::transport::simple_obfs {

using net::awaitable;

// Close, the addresses and the deadlines go straight to the wrapped connection, so the disguise
// lives in Read and Write alone, along with the state they keep between calls.
class HTTPObfsServer final : public net::Conn {
 public:
  explicit HTTPObfsServer(net::ConnPtr c) : c_(std::move(c)) {}

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  // Hands out a borrowed pointer: c_ keeps the object alive, so the result must not be used after
  // this wrapper is gone.
  net::Unwrappable* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  std::vector<std::byte> buf_;  // request body not yet delivered
  std::size_t offset_ = 0;
  std::vector<std::byte> bio_;  // bytes read beyond the request
  std::size_t bioOff_ = 0;
  bool firstRequest_ = true;
  // Kept apart from firstRequest_ because the two directions advance independently; a Write may
  // come before any Read and still has to open with the fake response.
  bool firstResponse_ = true;
};

class TLSObfsServer final : public net::Conn {
 public:
  explicit TLSObfsServer(net::ConnPtr c) : c_(std::move(c)) {}

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return c_.get(); }

 private:
  // Takes the same arguments as TLSObfs::read, where skip counts the bytes in front of a two-byte
  // payload length.
  awaitable<Result<std::size_t>> read(std::span<std::byte> b, std::size_t skip);
  net::ConnPtr c_;
  // readRecord and readRemain use such a counter for the payload bytes of a record that did not
  // fit the caller's buffer; it has to reach 0 before the next header is parsed.
  std::size_t remain_ = 0;
  bool firstRequest_ = true;
  bool sessionTicketDone_ = false;
  bool firstResponse_ = true;
};

std::shared_ptr<HTTPObfsServer> NewHTTPObfsServer(net::ConnPtr c);
std::shared_ptr<TLSObfsServer> NewTLSObfsServer(net::ConnPtr c);

// The fake ServerHello and ChangeCipherSpec carrying payload.
std::string makeServerHello(std::span<const std::byte> payload);

}  // namespace bk::transport::simple_obfs
