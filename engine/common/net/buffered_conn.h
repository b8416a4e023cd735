// A stream connection with a read-ahead buffer that can be peeked into,
// read byte by byte, grown, and pushed back into.
#pragma once

#include "engine/common/net/conn.h"

#include <memory>
#include <optional>
#include <vector>

namespace bk::net {

inline constexpr std::size_t kDefaultBufferedSize = 4096;

const Error& ErrNegativeCount();  // "bufio: negative count"
const Error& ErrBufferFull();     // "bufio: buffer full"
const Error& ErrInvalidUnread();  // "bufio: invalid use of UnreadByte"

// The buffered reader over a connection; parsers may read through it.
class BufferedReader {
 public:
  BufferedReader(Conn* src, std::size_t size = kDefaultBufferedSize) : src_(src), buf_(size) {}

  // The next n bytes without consuming them: a view valid until the next
  // read, Discard, Grow or PrependData.
  awaitable<Result<std::span<const std::byte>>> Peek(std::ptrdiff_t n);
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b);
  awaitable<Result<std::byte>> ReadByte();
  Status UnreadByte();
  awaitable<Result<std::size_t>> Discard(std::size_t n);
  std::size_t Buffered() const { return w_ - r_; }
  std::size_t Size() const { return buf_.size(); }
  std::span<const std::byte> HeldBytes() const { return std::span(buf_).subspan(r_, w_ - r_); }
  void DropHeld() {
    r_ = w_;
    last_byte_ = -1;
  }
  void PrependData(std::span<const std::byte> data);
  void Grow(std::size_t n);
  void SetSource(Conn* src) { src_ = src; }

 private:
  awaitable<void> Fill();

  Conn* src_;
  std::vector<std::byte> buf_;
  std::size_t r_ = 0;
  std::size_t w_ = 0;
  std::optional<Error> err_;
  int last_byte_ = -1;
};

// The smallest power of two not below n (n itself when that overflows).
std::size_t NewReadBufferSize(std::size_t n);

class BufferedConn final : public Conn {
 public:
  // A BufferedConn is returned as it is.
  static std::shared_ptr<BufferedConn> New(ConnPtr c);
  // For parsers that read ahead through their own reader: reader's held
  // bytes come first. Returns c unchanged when the reader holds nothing.
  static ConnPtr WarpConnWithBioReader(ConnPtr c, std::shared_ptr<BufferedReader> reader);

  BufferedConn(ConnPtr c, std::shared_ptr<BufferedReader> reader, bool peeked);

  awaitable<Result<std::span<const std::byte>>> Peek(std::ptrdiff_t n) {
    peeked_ = true;
    return r_->Peek(n);
  }
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::byte>> ReadByte() { return r_->ReadByte(); }
  Status UnreadByte() { return r_->UnreadByte(); }
  awaitable<Result<std::size_t>> Discard(std::size_t n) { return r_->Discard(n); }
  std::size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  BufferedReader* Reader() const { return r_.get(); }
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  void PrependData(std::span<const std::byte> d) { r_->PrependData(d); }
  void Grow(std::size_t n) { r_->Grow(n); }

  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  // Hands over the held bytes as a view valid until the next read; with
  // nothing held the reader is dropped for good.
  std::optional<buf::Buffer> ReadCached() override;

  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  awaitable<Status> WriteBuffer(buf::Buffer b) override { return c_->WriteBuffer(std::move(b)); }
  Status Close() override { return c_->Close(); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

 private:
  ConnPtr c_;
  std::shared_ptr<BufferedReader> r_;
  bool peeked_;
};

// Bytes returned before the connection's own data.
class CachedConn final : public Conn {
 public:
  CachedConn(ConnPtr c, std::vector<std::byte> data) : c_(std::move(c)), data_(std::move(data)) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  // Not served from the held bytes.
  awaitable<Status> ReadBuffer(buf::Buffer& b) override { return c_->ReadBuffer(b); }
  std::optional<buf::Buffer> ReadCached() override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  awaitable<Status> WriteBuffer(buf::Buffer b) override { return c_->WriteBuffer(std::move(b)); }
  Status Close() override { return c_->Close(); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return off_ == data_.size(); }
  bool WriterReplaceable() const override { return true; }

 private:
  ConnPtr c_;
  std::vector<std::byte> data_;
  std::size_t off_ = 0;
  // Storage handed out by ReadCached stays alive until the next call.
  std::vector<std::byte> handed_;
};

ConnPtr NewCachedConn(ConnPtr c, std::vector<std::byte> data);

}  // namespace bk::net
