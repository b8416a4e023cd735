/*
 * Opens a TUN device or adopts an open descriptor, then configures the interface by its index.
 * Open fills a Device step by step: descriptor and name first, then the index looked up from the
 * name, then addresses, and last MTU and link state. The Device owns the descriptor until
 * ReleaseFd hands it on.
 */
#include "engine/listener/tun/device.h"

#include "engine/listener/tun/netlink.h"
#include "engine/listener/tun/validate.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bk::listener::tun {
namespace {

Error SysErr(const std::string& what, int err) {
  return Error::Wrap(what, Error::FromCode(boost::system::error_code(err, boost::system::system_category())));
}

Result<int> CreateTun(const std::string& name, bool want_vnet, bool* vnet) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysErr("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (want_vnet ? IFF_VNET_HDR : 0);
  // Copies without a terminator or a bound, so the name must already have passed
  // ValidateInterfaceName; the zeroed ifreq supplies the terminator.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(SysErr("create tun interface " + name, err));
  }
  *vnet = false;
  if (want_vnet) {
    // Large TCP segments first; checksum offload alone where TSO is refused.
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0 ||
        ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned>(TUN_F_CSUM)) == 0) {
      *vnet = true;
    } else {
      // The kernel refused the offload: reopen without the header.
      ::close(fd);
      // Recurses once at most, since want_vnet is now false. Keeping the first descriptor would
      // leave a header before each packet while *vnet says there is none.
      return CreateTun(name, false, vnet);
    }
  }
  return fd;
}

}  // namespace

Result<std::string> GetTunnelName(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) {
    return Fail(Error::Wrap("failed to get name of TUN device",
                            Error::FromCode(boost::system::error_code(errno, boost::system::system_category()))));
  }
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& options) {
  // Once fd_ is set, each early return below closes the descriptor through the destructor.
  std::unique_ptr<Device> d(new Device());
  d->options_ = options;
  if (options.file_descriptor > 0) {
    d->fd_ = options.file_descriptor;
    int flags = ::fcntl(d->fd_, F_GETFL);
    if (flags < 0) return Fail(SysErr("adopt tun descriptor", errno));
    ::fcntl(d->fd_, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(d->fd_, F_SETFD, FD_CLOEXEC);
    ifreq ifr{};
    if (::ioctl(d->fd_, TUNGETIFF, &ifr) == 0) {
      d->name_ = std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
      d->vnet_hdr_ = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
    } else {
      // Without an answer from TUNGETIFF the configured name is used, and vnet_hdr_ stays false.
      d->name_ = options.name;
    }
  } else {
    BK_CHECK(ValidateInterfaceName(options.name));
    auto fd = CreateTun(options.name, options.gso, &d->vnet_hdr_);
    if (!fd) return Fail(fd.error());
    d->fd_ = *fd;
    d->name_ = options.name;
  }
  // An adopted device's name has not been checked before this point.
  BK_CHECK(ValidateInterfaceName(d->name_));
  auto idx = netlink::LinkIndex(d->name_);
  if (!idx) return Fail(idx.error());
  d->index_ = *idx;
  for (const auto* list : {&options.inet4_address, &options.inet6_address}) {
    for (const auto& p : *list) {
      BK_CHECK(ValidatePrefix(p));
      BK_CHECK(netlink::AddAddress(d->index_, p));
    }
  }
  BK_CHECK(netlink::SetLinkUpMtu(d->index_, options.mtu));
  return d;
}

int Device::ReleaseFd() {
  int fd = fd_;
  // Makes Close and the destructor leave the descriptor to its new owner.
  fd_ = -1;
  return fd;
}

void Device::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Device::~Device() { Close(); }

}  // namespace bk::listener::tun
