/*
 * Finds an unused port by binding sockets to port 0 and reading back the number the kernel picked.
 * FreePort drives the attempts, Bind opens and binds one socket, and MakeAddr turns the IP literal
 * into the address bind takes. The sockets are closed before the number is returned, so nothing
 * holds the port from then on.
 */
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bk::support {

namespace {

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Tries IPv4 first, then IPv6; a host name such as localhost matches neither and is an error. len
// records the size of the chosen family's own struct.
Result<Addr> MakeAddr(const std::string& host, uint16_t port) {
  Addr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  } else {
    return Failf("free port: not an IP address: {}", host);
  }
  return a;
}

// Binds a socket of type to host:port and returns the bound port, keeping
// the socket open in *fd.
Result<uint16_t> Bind(int type, const std::string& host, uint16_t port, int* fd) {
  BK_TRY(Addr a, MakeAddr(host, port));
  *fd = socket(a.ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (*fd < 0) return Failf("free port: socket: {}", std::strerror(errno));
  // *fd stays open on this error too, so the caller closes it either way.
  if (bind(*fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) {
    return Failf("free port: bind {}:{}: {}", host, port, std::strerror(errno));
  }
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&got), &len);
  return got.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
}

}  // namespace

Result<uint16_t> FreePort(PortKind kind, const std::string& host) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    int first = -1, second = -1;
    const int type = kind == PortKind::kUdp ? SOCK_DGRAM : SOCK_STREAM;
    auto port = Bind(type, host, 0, &first);
    if (port && kind == PortKind::kBoth) {
      // The TCP socket is still open here, so both halves are held at once. If TCP got 40001 and
      // UDP 40001 is taken, both close and the next attempt asks for a new number.
      auto udp = Bind(SOCK_DGRAM, host, *port, &second);
      if (!udp) port = Fail(udp.error());
    }
    if (first >= 0) close(first);
    if (second >= 0) close(second);
    if (port) return port;
    if (kind != PortKind::kBoth) return port;  // only the UDP half can clash
  }
  return Failf("free port: no port free for TCP and UDP on {}", host);
}

}  // namespace bk::support
