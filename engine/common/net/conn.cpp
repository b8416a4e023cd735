/*
 * Builds the compound connection operations from the primitive ones: the buffer forms run through
 * one Read or one Write, a combined deadline sets the read side before the write side, and
 * ReadFull loops until its span is full.
 */
#include "engine/common/net/conn.h"

#include <algorithm>

namespace bk::net {

Status Conn::SetDeadline(Time t) {
  BK_CHECK(SetReadDeadline(t));
  return SetWriteDeadline(t);
}

awaitable<Status> Conn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await Read(b.FreeBytes());
  if (!r) co_return Fail(r.error());
  b.Extend(*r);
  co_return Ok();
}

awaitable<Status> Conn::WriteBuffer(buf::Buffer b) {
  auto r = co_await Write(b.Bytes());
  b.Release();
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

awaitable<Status> Conn::WaitReadable() { co_return Fail("wait for readability not supported"); }

Status PacketConn::SetDeadline(Time t) {
  BK_CHECK(SetReadDeadline(t));
  return SetWriteDeadline(t);
}

awaitable<Status> WriteAll(Conn& c, std::span<const std::byte> b) {
  auto r = co_await c.Write(b);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

awaitable<Status> ReadFull(Conn& c, std::span<std::byte> b) {
  std::size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    if (!r) {
      // An end after 3 of 8 bytes cuts a message short and becomes ErrUnexpectedEOF; an end before
      // the first byte stays ErrEOF.
      if (got > 0 && r.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Ok();
}

}  // namespace bk::net
