// The TLS camouflage of simple-obfs, client side: the first payload rides
// in the session-ticket extension of a fake ClientHello, later payloads in
// application-data records. Nothing is encrypted by this layer.
#pragma once

#include "engine/common/net/conn.h"

#include <string>

namespace bk::transport::simple_obfs {

using net::awaitable;

inline constexpr std::size_t kMaxRecordPayload = 16384;

// The TLS-looking records both sides exchange after the hellos.
// Writes one application-data record holding piece.
awaitable<Status> writeAppDataRecord(net::Conn& c, std::span<const std::byte> piece);
// Reads the next record's payload after skip header bytes; what does not fit
// in b is left in remain for readRemain.
awaitable<Result<std::size_t>> readRecord(net::Conn& c, std::span<std::byte> b, std::size_t skip,
                                          std::size_t& remain);
awaitable<Result<std::size_t>> readRemain(net::Conn& c, std::span<std::byte> b, std::size_t& remain);

class TLSObfs final : public net::Conn {
 public:
  TLSObfs(net::ConnPtr c, std::string server) : c_(std::move(c)), server_(std::move(server)) {}

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }
  net::Unwrappable* Upstream() const override { return c_.get(); }

 private:
  awaitable<Result<std::size_t>> read(std::span<std::byte> b, std::size_t skip);
  net::ConnPtr c_;
  std::string server_;
  std::size_t remain_ = 0;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

std::shared_ptr<TLSObfs> NewTLSObfs(net::ConnPtr c, std::string server);

// The fake ClientHello carrying payload in its session ticket.
std::string makeClientHelloMsg(std::span<const std::byte> payload, const std::string& server);

}  // namespace bk::transport::simple_obfs
