/*
 * Finds the program that owns a local socket in two steps. A netlink socket-diagnostics dump turns
 * protocol, address and port into a uid and an inode, and a walk through the process directories
 * turns those into an executable path. findProcessName joins the steps and passes on the error of
 * whichever fails. The system calls block, and nothing is cached between calls.
 */
#include "engine/component/process/process.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace bk::process {

const Error& ErrInvalidNetwork() {
  static const Error e("invalid network");
  return e;
}
const Error& ErrNotFound() {
  static const Error e("process not found");
  return e;
}
const Error& ErrPlatformNotSupport() {
  static const Error e("not support on this platform");
  return e;
}

namespace {

// PickSocket reads the inode from bytes 68 to 71, so an answer needs at least 72 bytes.
constexpr std::size_t kAnswerMin = 72;

// Reads errno when called, so it must come before any other call that could change it.
Error Errno(std::string_view what) { return Error::Format("{}: {}", what, std::strerror(errno)); }

// Closes the descriptor on each way out of a function. It must not be copied, as both copies would
// close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// An IPv4-mapped address is not Is4 and so is asked for as IPv6.
std::uint8_t FamilyOf(const net::IpAddr& ip) { return ip.Is4() ? AF_INET : AF_INET6; }

// An answer's source address, IPv4-mapped forms unmapped; unset for other
// families.
net::IpAddr AnswerAddr(const std::vector<std::uint8_t>& a) {
  if (a[0] == AF_INET) return net::IpAddr::FromBytes(std::span(a).subspan(8, 4));
  if (a[0] == AF_INET6) return net::IpAddr::FromBytes(std::span(a).subspan(8, 16)).Unmap();
  return {};
}

// The kernel writes uid and inode in host byte order, unlike the ports. Copying avoids an
// unaligned read.
std::uint32_t Host32(const std::vector<std::uint8_t>& a, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, a.data() + off, 4);
  return v;
}

}  // namespace

// Fills the request by offset: family and protocol, the state mask at 4, source port at 8, source
// address at 12 and the cookie at 48. What isn't set, such as the destination, stays zero.
std::array<std::uint8_t, 56> BuildInetDiagRequest(std::uint8_t protocol, const net::IpAddr& ip, std::uint16_t port) {
  std::array<std::uint8_t, 56> r{};
  r[0] = FamilyOf(ip);
  r[1] = protocol;
  // All state bits are set, so sockets match whatever their TCP state.
  std::memset(r.data() + 4, 0xff, 4);
  // Ports travel high byte first: 40000 is 0x9C40, giving 156 and then 64.
  r[8] = static_cast<std::uint8_t>(port >> 8);
  r[9] = static_cast<std::uint8_t>(port);
  if (ip.Is4()) {
    auto b = ip.As4();
    std::memcpy(r.data() + 12, b.data(), 4);
  } else {
    auto b = ip.As16();
    std::memcpy(r.data() + 12, b.data(), 16);
  }
  // An all-ones cookie tells the kernel that no particular socket is meant.
  std::memset(r.data() + 48, 0xff, 8);
  return r;
}

Result<SocketOwner> PickSocket(const std::vector<std::vector<std::uint8_t>>& answers, const net::IpAddr& ip,
                               std::uint16_t port) {
  // Both sides are compared unmapped, so an IPv4 client matches a dual-stack socket reported as
  // ::ffff:a.b.c.d.
  const net::IpAddr want = ip.Unmap();
  std::optional<SocketOwner> wildcard;
  for (const auto& a : answers) {
    if (a.size() < kAnswerMin) continue;
    std::uint16_t sport = static_cast<std::uint16_t>(a[4] << 8 | a[5]);
    if (sport != port) continue;
    net::IpAddr src = AnswerAddr(a);
    if (!src.IsValid()) continue;
    SocketOwner o{Host32(a, 64), Host32(a, 68)};
    // An exact match ends the search, even when a wildcard was seen earlier; a wildcard has to
    // wait until all answers are checked.
    if (src == want) return o;
    // A socket bound to every address also owns this one; taking some other
    // socket instead would name the wrong process.
    if (src.IsUnspecified() && !wildcard) wildcard = o;
  }
  if (wildcard) return *wildcard;
  return Fail(ErrNotFound());
}

Result<SocketOwner> resolveSocketByNetlink(std::string_view network, const net::IpAddr& ip, std::uint16_t port) {
  std::uint8_t protocol;
  if (network.starts_with("tcp")) {
    protocol = IPPROTO_TCP;
  } else if (network.starts_with("udp")) {
    protocol = IPPROTO_UDP;
  } else {
    return Fail(ErrInvalidNetwork());
  }
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return Fail(Errno("netlink socket"));

  // The 16-byte header is followed directly by the 56-byte request, so nlmsg_len is 72.
  struct {
    nlmsghdr h;
    std::array<std::uint8_t, 56> req;
  } msg{};
  msg.h.nlmsg_len = sizeof(msg);
  msg.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump yields a list of sockets closed by a DONE message, so the loop below may need several
  // receives.
  msg.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.h.nlmsg_seq = 1;
  msg.req = BuildInetDiagRequest(protocol, ip, port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return Fail(Errno("netlink send"));
  }

  std::vector<std::vector<std::uint8_t>> answers;
  std::vector<std::uint8_t> buf(32768);
  for (bool done = false; !done;) {
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("netlink receive"));
    }
    if (n == 0) break;
    int len = static_cast<int>(n);
    // One datagram can carry several messages; NLMSG_NEXT steps to the next and lowers len by the
    // space used.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // An error code of zero is only an acknowledgement. Real errors arrive as negative errno
        // values and are negated for Errno.
        if (e->error == 0) continue;
        errno = -e->error;
        return Fail(Errno("netlink"));
      }
      auto* d = static_cast<std::uint8_t*>(NLMSG_DATA(h));
      // The payload is copied because the next recv overwrites buf.
      answers.emplace_back(d, d + (h->nlmsg_len - NLMSG_HDRLEN));
    }
  }
  return PickSocket(answers, ip, port);
}

// Looks for a process of the given uid with a descriptor linking to "socket:[inode]" and returns
// the target of its exe link. If several processes share the socket, the first in name order wins.
Result<std::string> resolveProcessNameByProcSearch(std::uint32_t inode, std::uint32_t uid,
                                                   const std::string& proc_root) {
  namespace fs = std::filesystem;
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code forms keep a failing directory read from throwing; the error is reported after
  // the loop.
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Error::Format("open {}: {}", proc_root, ec.message()));
  // The order is textual, so 10 comes before 9; it makes the result independent of directory
  // order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string dir = proc_root + "/" + name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      // The process ended while we looked.
      if (errno == ENOENT) continue;
      return Fail(Errno("stat " + dir));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
    std::error_code fec;
    // If the descriptor directory can't be read or disappears, fec ends this loop and the search
    // moves to the next process.
    for (fs::directory_iterator fd(dir + "/fd", fec), end; !fec && fd != end; fd.increment(fec)) {
      char target[4096];
      ssize_t n = ::readlink(fd->path().c_str(), target, sizeof(target));
      if (n < 0) continue;
      // readlink adds no terminating zero, so the text is bounded by n.
      if (std::string_view(target, static_cast<std::size_t>(n)) != link) continue;
      char exe[4096];
      ssize_t m = ::readlink((dir + "/exe").c_str(), exe, sizeof(exe));
      // The owner is known at this point, so a failure is returned rather than searching on.
      if (m < 0) return Fail(Errno("readlink " + dir + "/exe"));
      return std::string(exe, static_cast<std::size_t>(m));
    }
  }
  return Failf("process of uid({}),inode({}) not found", uid, inode);
}

Result<ProcessInfo> findProcessName(std::string_view network, const net::IpAddr& ip, std::uint16_t port) {
  BK_TRY(auto owner, resolveSocketByNetlink(network, ip, port));
  BK_TRY(auto path, resolveProcessNameByProcSearch(owner.inode, owner.uid));
  return ProcessInfo{owner.uid, std::move(path)};
}

Result<std::string> FindPackageName(const constant::Metadata&) { return Fail(ErrPlatformNotSupport()); }

}  // namespace bk::process
