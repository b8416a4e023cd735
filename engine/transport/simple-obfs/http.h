// The HTTP camouflage of simple-obfs, client side: the first payload rides
// as the body of a WebSocket-upgrade GET, the server's first payload
// follows its response header; afterwards bytes pass unchanged.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/common/pool/pool.h"

#include <string>

namespace bk::transport::simple_obfs {

using net::awaitable;

class HTTPObfs final : public net::Conn {
 public:
  HTTPObfs(net::ConnPtr c, std::string host, std::string port)
      : c_(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }
  net::Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return !firstResponse_ && !buf_; }
  bool WriterReplaceable() const override { return !firstRequest_; }

 private:
  net::ConnPtr c_;
  std::string host_;
  std::string port_;
  pool::Block buf_;
  std::size_t offset_ = 0;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

std::shared_ptr<HTTPObfs> NewHTTPObfs(net::ConnPtr c, std::string host, std::string port);

// The request of the first write, without the payload (tests see it).
std::string BuildHTTPObfsRequest(const std::string& host, const std::string& port, std::size_t payload_len);

// Canonical base64 with the URL-safe alphabet and '=' fill.
std::string URLBase64(std::span<const unsigned char> b);

}  // namespace bk::transport::simple_obfs
