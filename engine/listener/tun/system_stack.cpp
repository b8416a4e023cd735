/*
 * Joins the kernel's TCP and the user-space stack on one TUN descriptor. TCP packets are rewritten
 * by TcpNat and written back to the device, so that the kernel delivers them to a local listener;
 * AcceptLoop then looks up the original flow by the peer's port and passes the connection to the
 * handler. Without the virtio header the user-space stack reads the device and returns TCP through
 * its unhandled hook. With it, OffloadReadLoop reads, translates TCP itself and injects the rest.
 * The NAT tables, scratch_ and the device are used on the stack's executor, and Close does its
 * work there too.
 */
#include "engine/listener/tun/system_stack.h"

#include "engine/common/net/tcp_conn.h"
#include "engine/listener/tun/validate.h"

#include "engine/listener/tun/stack/checksum.h"
#include "engine/listener/tun/stack/packet.h"
#include "engine/listener/tun/stack/vnet_header.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sys/uio.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace bk::listener::tun {

namespace asio = boost::asio;
namespace st = ::bk::tun::stack;

namespace {

// Lets the user-space stack read the device that the NAT writes too.
class SharedDevice final : public st::PacketDevice {
 public:
  explicit SharedDevice(std::shared_ptr<st::FdPacketDevice> d) : d_(std::move(d)) {}
  Result<std::size_t> TryRead(std::span<uint8_t> buf) override { return d_->TryRead(buf); }
  Result<bool> TryWrite(std::span<const uint8_t> packet) override { return d_->TryWrite(packet); }
  async::awaitable<Status> WaitReadable() override { return d_->WaitReadable(); }
  async::awaitable<Status> WaitWritable() override { return d_->WaitWritable(); }
  void Close() override { d_->Close(); }
  bool LastChecksumVerified() const override { return d_->LastChecksumVerified(); }

 private:
  std::shared_ptr<st::FdPacketDevice> d_;
};

using st::VnetHeader;
using st::kVnetNeedsChecksum;

st::IpAddress ToStack(const net::IpAddr& a) {
  auto b = a.Bytes();
  return a.Is4() ? st::IpAddress::V4(b.data()) : st::IpAddress::V6(b.data());
}

}  // namespace

// The descriptor of a device with the virtio header.
struct SystemStack::RawDevice {
  explicit RawDevice(async::Executor ex, int fd) : sd(ex, fd), idle(ex) {}
  asio::posix::stream_descriptor sd;
  asio::steady_timer idle;
  std::atomic<bool> closed{false};

  // Writes a packet with a header meaning "checksums complete".
  Result<bool> Write(std::span<const uint8_t> packet) {
    VnetHeader hdr{};
    return Write(hdr, packet);
  }
  Result<bool> Write(const VnetHeader& hdr, std::span<const uint8_t> packet) {
    if (closed.load()) return Fail(ErrNetClosed());
    // Header and packet go out in one call because the device takes each write as one whole
    // packet. The casts are needed as iovec has no const form; writev only reads the buffers.
    iovec iov[2] = {{const_cast<VnetHeader*>(&hdr), sizeof hdr}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      if (::writev(sd.native_handle(), iov, 2) >= 0) return true;
      if (errno == EINTR) continue;
      // A full device or queue is reported as false, meaning not written now, and not as an error.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
      return Fail(Error::FromCode(boost::system::error_code(errno, boost::system::system_category())));
    }
  }
};

namespace {

// The user-space stack's side of an offloading device: it only writes;
// the system stack reads and injects.
class WriteOnlyDevice final : public st::PacketDevice {
 public:
  explicit WriteOnlyDevice(std::shared_ptr<SystemStack::RawDevice> raw) : raw_(std::move(raw)) {}
  Result<std::size_t> TryRead(std::span<uint8_t>) override {
    if (raw_->closed.load()) return Fail(ErrNetClosed());
    // Nothing to read, ever: OffloadReadLoop takes the packets from the descriptor and hands them
    // over by InjectPacket.
    return std::size_t{0};
  }
  Result<bool> TryWrite(std::span<const uint8_t> packet) override { return raw_->Write(packet); }
  async::awaitable<Status> WaitReadable() override {
    // Parks the stack's reader on a timer that does not expire by itself. Close cancels it, and
    // the wait then ends with ErrNetClosed. Waiting on the descriptor instead would wake this
    // reader for packets that belong to OffloadReadLoop.
    raw_->idle.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await raw_->idle.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return Fail(ErrNetClosed());
  }
  async::awaitable<Status> WaitWritable() override {
    auto [ec] = co_await raw_->sd.async_wait(asio::posix::descriptor_base::wait_write,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(ErrNetClosed());
    co_return Ok();
  }
  void Close() override {
    // Set before the descriptor is closed, so that a later Write returns ErrNetClosed instead of
    // using a closed descriptor.
    raw_->closed.store(true);
    boost::system::error_code ec;
    raw_->idle.cancel();
    raw_->sd.close(ec);
  }

 private:
  std::shared_ptr<SystemStack::RawDevice> raw_;
};

}  // namespace

struct SystemStack::Family {
  // One IP version's listener, together with the translation that leads to it.
  explicit Family(async::Executor ex) : acceptor(ex) {}
  asio::ip::tcp::acceptor acceptor;
  std::unique_ptr<TcpNat> nat;
};

// Builds the device, then a listener and a NAT for each given prefix, and last the stack that uses
// them. An early return destroys s, whose Close also closes the device. The handler tcp is kept as
// a pointer and must outlive the object.
Result<std::unique_ptr<SystemStack>> SystemStack::Create(async::Executor ex, int fd, bool vnet_hdr,
                                                         SystemStackOptions options, TcpConnHandler& tcp,
                                                         st::StackHandler& other) {
  std::unique_ptr<SystemStack> s(new SystemStack(ex));
  if (vnet_hdr) {
    s->raw_ = std::make_shared<RawDevice>(ex, fd);
  } else {
    s->device_ = std::make_shared<st::FdPacketDevice>(ex, fd, false);
  }
  s->tcp_ = &tcp;
  s->scratch_.resize(65536 + 64);
  for (const auto& prefix : {options.inet4, options.inet6}) {
    if (!prefix) continue;
    BK_CHECK(ValidatePrefix(*prefix));
    auto server = prefix->addr;
    auto nat = server.Next();
    if (!nat.IsValid() || !PrefixContains(*prefix, nat) || (nat.Is4() && prefix->bits >= 31 && nat == Masked(*prefix).addr)) {
      return Failf("tun address {} leaves no room for the system stack (use a prefix of /30 or wider)",
                   prefix->String());
    }
    auto fam = std::make_unique<Family>(ex);
    boost::system::error_code ec;
    // Port 0 lets the kernel choose. The chosen port is read back below, since the NAT must know
    // it to address the listener and to recognise its answers.
    asio::ip::tcp::endpoint at(server.ToAsio(), 0);
    fam->acceptor.open(at.protocol(), ec);
    if (!ec) fam->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) fam->acceptor.bind(at, ec);
    if (!ec) fam->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Error::Wrap("listen for system stack on " + server.String(), Error::FromCode(ec)));
    uint16_t port = fam->acceptor.local_endpoint().port();
    fam->nat = std::make_unique<TcpNat>(ToStack(server), ToStack(nat), port, options.stack.clock);
    s->families_.push_back(std::move(fam));
  }
  options.stack.handle_tcp = false;
  // Stays valid when the unique_ptr is moved to the caller, as the object itself does not move;
  // the stack that holds the callback is a member of it.
  auto* raw = s.get();
  options.stack.unhandled = [raw](std::span<const uint8_t> p) { raw->OnOtherPacket(p); };
  std::unique_ptr<st::PacketDevice> dev;
  if (s->raw_) {
    dev = std::make_unique<WriteOnlyDevice>(s->raw_);
  } else {
    dev = std::make_unique<SharedDevice>(s->device_);
  }
  s->stack_ = std::make_unique<st::Stack>(ex, std::move(dev), other, options.stack);
  return s;
}

SystemStack::SystemStack(async::Executor ex) : ex_(std::move(ex)) {}

SystemStack::~SystemStack() { Close(); }

// Every version other than 4 selects the IPv6 family; Rewrite drops what is neither 4 nor 6.
SystemStack::Family* SystemStack::FamilyFor(uint8_t version) {
  for (auto& fam : families_) {
    if ((version == 4) == fam->nat->Server().Is4()) return fam.get();
  }
  return nullptr;
}

void SystemStack::OnOtherPacket(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > scratch_.size()) return;
  auto* fam = FamilyFor(packet[0] >> 4);
  if (!fam) return;
  // Rewrite edits in place and the incoming span is const, hence the copy. The single buffer is
  // enough because packets are handled one at a time on the stack's executor.
  std::memcpy(scratch_.data(), packet.data(), packet.size());
  auto p = std::span<uint8_t>(scratch_.data(), packet.size());
  if (fam->nat->Rewrite(p) != TcpNat::Verdict::kForward) return;
  if (raw_) {
    (void)raw_->Write(p);
  } else {
    (void)device_->TryWrite(p);
  }
}

asio::awaitable<void> SystemStack::OffloadReadLoop(SystemStack* self) {
  // Own references, because the coroutine can resume after the SystemStack is gone. The closed
  // flag must be tested after each wait, before self is used.
  auto raw = self->raw_;
  auto closed = self->closed_;
  std::vector<uint8_t> buf(65536 + 64);
  for (;;) {
    auto [ec] = co_await raw->sd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || closed->load()) co_return;
    // A bounded batch, so timers and writers get their turn.
    for (int i = 0; i < 64; ++i) {
      VnetHeader hdr{};
      iovec iov[2] = {{&hdr, sizeof hdr}, {buf.data(), buf.size()}};
      ssize_t n = ::readv(raw->sd.native_handle(), iov, 2);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        co_return;
      }
      // Requires 20 bytes after the virtio header, the shortest IPv4 header, so the version and
      // protocol bytes read below exist.
      if (n < static_cast<ssize_t>(sizeof hdr) + 20) continue;
      auto p = std::span<uint8_t>(buf.data(), static_cast<std::size_t>(n) - sizeof hdr);
      uint8_t version = p[0] >> 4;
      bool tcp = (version == 4 && p[9] == st::kProtoTcp) || (version == 6 && p.size() >= 40 && p[6] == st::kProtoTcp);
      if (tcp) {
        auto* fam = self->FamilyFor(version);
        // The kernel left the TCP checksum unfinished here. The header is written back as it came,
        // so the kernel still completes the checksum and splits large segments; its offsets hold
        // because Rewrite changes no lengths.
        bool partial = (hdr.flags & kVnetNeedsChecksum) != 0;
        if (fam && fam->nat->Rewrite(p, partial) == TcpNat::Verdict::kForward) (void)raw->Write(hdr, p);
        continue;
      }
      if (hdr.flags & kVnetNeedsChecksum) {
        // The start counts from the packet's first byte and the field from that start: for UDP
        // after a 20-byte IPv4 header, 20 and 6 give byte 26. The field already holds the
        // pseudo-header sum, so adding up everything from the start, field included, gives the
        // full checksum.
        std::size_t start = hdr.csum_start, field = start + hdr.csum_offset;
        if (field + 2 > p.size() || start >= p.size()) continue;
        uint16_t ck = st::ChecksumFinish(st::ChecksumAdd(0, p.data() + start, p.size() - start));
        std::memcpy(p.data() + field, &ck, 2);
      }
      self->stack_->InjectPacket(p);
    }
  }
}

void SystemStack::WritePacket(std::vector<uint8_t> packet) { Writer()(std::move(packet)); }

// Captures shared references and not this, so the function may outlive the object. The write is
// posted to the executor and closed is tested there; a packet that comes too late or meets a full
// device is dropped.
std::function<void(std::vector<uint8_t>)> SystemStack::Writer() const {
  return [dev = device_, raw = raw_, closed = closed_, ex = ex_](std::vector<uint8_t> packet) {
    asio::post(ex, [dev, raw, closed, packet = std::move(packet)] {
      if (closed->load()) return;
      if (raw) {
        (void)raw->Write(packet);
      } else {
        (void)dev->TryWrite(packet);
      }
    });
  };
}

asio::awaitable<void> SystemStack::AcceptLoop(SystemStack* self, Family* fam) {
  // Copied so that it can be tested after the accept, when self and fam may already be destroyed.
  auto closed = self->closed_;
  for (;;) {
    auto peer_ex = async::Runtime::Default().NextExecutor();
    auto [ec, sock] = co_await fam->acceptor.async_accept(peer_ex, asio::as_tuple(asio::use_awaitable));
    if (closed->load()) co_return;
    if (ec) {
      // These two mean that the acceptor was closed. Other errors concern a single connection
      // attempt, so the loop goes on.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    boost::system::error_code rec;
    auto remote = sock.remote_endpoint(rec);
    if (rec) continue;
    std::optional<NatFlow> flow;
    if (ToStack(net::IpAddr::FromAsio(remote.address())) == fam->nat->Nat()) flow = fam->nat->Lookup(remote.port());
    // Anyone else reaching the listener directly is refused.
    if (!flow) continue;
    sock.set_option(asio::ip::tcp::no_delay(true), rec);
    self->tcp_->NewTcpConnection(std::make_shared<net::TcpConn>(std::move(sock)), *flow);
  }
}

st::StackStats SystemStack::Stats() const {
  auto* stack = stack_.get();
  // Blocks until the executor has run the call, so calling this from the executor's only thread
  // would wait forever.
  return asio::post(ex_, asio::use_future([stack] { return stack->Stats(); })).get();
}

Status SystemStack::Start() {
  stack_->Start();
  if (raw_) async::Spawn(ex_, OffloadReadLoop(this));
  // The raw Family pointers stay valid because families_ owns each one separately and does not
  // change after Create.
  for (auto& fam : families_) async::Spawn(ex_, AcceptLoop(this, fam.get()));
  return {};
}

void SystemStack::Close() {
  // Only the first caller does the work; a second one returns at once, even if the first has not
  // finished.
  if (closed_->exchange(true)) return;
  // Everything the stack owns lives on its executor: stop it there.
  auto work = [this] {
    for (auto& fam : families_) {
      boost::system::error_code ec;
      fam->acceptor.close(ec);
    }
    if (stack_) stack_->Close();
    if (device_) device_->Close();
    if (raw_) {
      raw_->closed.store(true);
      boost::system::error_code ec;
      raw_->idle.cancel();
      raw_->sd.close(ec);
    }
  };
  // On the executor's own thread, posting and then waiting would deadlock, so the work runs
  // directly. Elsewhere the caller blocks until it is done, as the destructor frees the members
  // right afterwards.
  if (ex_.target<asio::io_context::executor_type>() &&
      ex_.target<asio::io_context::executor_type>()->running_in_this_thread()) {
    work();
  } else {
    asio::post(ex_, asio::use_future(work)).get();
  }
}

}  // namespace bk::listener::tun
