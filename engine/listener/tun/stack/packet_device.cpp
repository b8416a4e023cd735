/*
 * Moves whole packets between the stack and a non-blocking descriptor, and creates such
 * descriptors from a TUN interface or a socket pair. The Try calls never wait: a full or empty
 * device is a normal result, after which the caller awaits WaitReadable or WaitWritable and tries
 * again, as ReadPacket does. With the virtio header enabled, reads strip it and finish checksums
 * the kernel left open, and verified_ records the outcome until the next packet is read.
 */
#include "engine/listener/tun/stack/packet_device.h"

#include "engine/listener/tun/stack/checksum.h"
#include "engine/listener/tun/stack/vnet_header.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bk::tun::stack {

namespace asio = boost::asio;

namespace {

// Reads errno, so it must run before any other call, such as close, can overwrite it.
Error Errno(const char* what) {
  return Error::Wrap(what, Error::FromCode(boost::system::error_code(errno, boost::system::system_category())));
}
}  // namespace

// Tries first and waits only when nothing is queued. Readiness does not guarantee a packet, hence
// the loop. buf must stay valid while the coroutine is suspended.
async::awaitable<Result<std::size_t>> PacketDevice::ReadPacket(std::span<uint8_t> buf) {
  for (;;) {
    auto n = TryRead(buf);
    if (!n || *n > 0) co_return n;
    auto w = co_await WaitReadable();
    if (!w) co_return std::unexpected(w.error());
  }
}

// Takes over fd. Non-blocking mode is forced here because TryRead and TryWrite rely on EAGAIN
// instead of stalling the executor's thread.
FdPacketDevice::FdPacketDevice(async::Executor ex, int fd, bool vnet_hdr) : fd_(ex, fd), vnet_hdr_(vnet_hdr) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

FdPacketDevice::~FdPacketDevice() { Close(); }

Result<std::size_t> FdPacketDevice::TryRead(std::span<uint8_t> buf) {
  if (!fd_.is_open()) return Fail(ErrNetClosed());
  VnetHeader hdr{};
  // Scattering the read puts the packet at buf[0] with no copying to remove the header.
  iovec iov[2] = {{&hdr, sizeof hdr}, {buf.data(), buf.size()}};
  for (;;) {
    ssize_t n = vnet_hdr_ ? ::readv(fd_.native_handle(), iov, 2) : ::read(fd_.native_handle(), buf.data(), buf.size());
    if (n > 0) {
      std::size_t len = static_cast<std::size_t>(n);
      // Reset for every packet, so a verdict never carries over from the previous one.
      verified_ = false;
      if (!vnet_hdr_) return len;
      if (len < sizeof hdr) continue;  // not a packet: skip it
      len -= sizeof hdr;
      if (hdr.flags & kVnetNeedsChecksum) {
        // The field holds the pseudo-header sum; fold in the rest.
        std::size_t start = hdr.csum_start, field = start + hdr.csum_offset;
        // Offsets count from the start of the packet, after the virtio header. Start 20 and offset
        // 16 put the field at 36, so at least 38 bytes are needed. If the bounds do not fit, the
        // packet is returned unchanged and unverified, leaving the check to the parser.
        if (field + 2 <= len && start < len) {
          uint16_t ck = ChecksumFinish(ChecksumAdd(0, buf.data() + start, len - start));
          std::memcpy(buf.data() + field, &ck, 2);
          verified_ = true;
        }
      } else if (hdr.flags & kVnetDataValid) {
        verified_ = true;
      }
      return len;
    }
    // A zero-byte read means the other end is gone; it must not be returned as 0, which callers
    // take for an empty queue.
    if (n == 0) return Fail(ErrEOF());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return Fail(Errno("read packet"));
  }
}

Result<bool> FdPacketDevice::TryWrite(std::span<const uint8_t> packet) {
  if (!fd_.is_open()) return Fail(ErrNetClosed());
  VnetHeader hdr{};  // checksums complete, no segmentation
  // iovec has no const variant; writev only reads from the buffer.
  iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  for (;;) {
    ssize_t n = vnet_hdr_ ? ::writev(fd_.native_handle(), iov, 2)
                          : ::write(fd_.native_handle(), packet.data(), packet.size());
    // A packet descriptor takes one packet per write, so there is no remainder to resend.
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    // ENOBUFS is treated like a full queue, so the caller can retry instead of giving up on the
    // device.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    return Fail(Errno("write packet"));
  }
}

// Waits for readiness without consuming data. Close cancels the wait, and that cancellation is
// reported as the same closed error a later call gets.
async::awaitable<Status> FdPacketDevice::WaitReadable() {
  if (!fd_.is_open()) co_return Fail(ErrNetClosed());
  auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(ec == asio::error::operation_aborted ? ErrNetClosed() : Error::FromCode(ec));
  co_return Ok();
}

// The write-side counterpart of WaitReadable, with the same mapping of cancellation to the closed
// error.
async::awaitable<Status> FdPacketDevice::WaitWritable() {
  if (!fd_.is_open()) co_return Fail(ErrNetClosed());
  auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(ec == asio::error::operation_aborted ? ErrNetClosed() : Error::FromCode(ec));
  co_return Ok();
}

// May be called repeatedly: the destructor calls it again after an explicit close, and the open
// check makes that a no-op.
void FdPacketDevice::Close() {
  boost::system::error_code ec;
  if (fd_.is_open()) fd_.close(ec);
}

// The device owns sv[0]; the caller receives sv[1] as a plain descriptor and must close it.
Result<std::pair<std::unique_ptr<FdPacketDevice>, int>> MakeSocketPairDevice(async::Executor ex) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return Fail(Errno("socketpair"));
  // Asks for 4 MiB in each direction so that bursts fit; the results are ignored because smaller
  // buffers still work.
  int size = 4 << 20;
  for (int fd : sv) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return std::make_pair(std::make_unique<FdPacketDevice>(ex, sv[0]), sv[1]);
}

// On success the caller owns the returned descriptor; failures after the open close it first.
Result<int> OpenTun(const std::string& name, std::string* actual, bool checksum_offload) {
  // IFNAMSIZ includes the terminating NUL, so a name of 15 bytes is the longest accepted. The
  // zeroed ifreq supplies that NUL after the memcpy.
  if (name.size() >= IFNAMSIZ) return Failf("tun name too long: {}", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errno("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (checksum_offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    Error e = Errno("create tun interface");
    ::close(fd);
    return Fail(e);
  }
  // Offload is set on an attached interface, so this has to follow TUNSETIFF.
  if (checksum_offload && ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned>(TUN_F_CSUM)) != 0) {
    Error e = Errno("enable tun checksum offload");
    ::close(fd);
    return Fail(e);
  }
  // TUNSETIFF writes the final name back into ifr, which can differ from the request, for example
  // when a pattern such as tun%d was given.
  if (actual) *actual = std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  return fd;
}

}  // namespace bk::tun::stack
