// A plain splice(2) relay for comparison: one thread per direction,
// blocking sockets, a pipe per direction. No engine code.
// Usage: relay_splice_plain <listen-port> <target-port>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Forwards TCP connections to a loopback port by moving bytes through a pipe inside the kernel.
// main accepts, gives each connection a detached thread that dials the target, and runs one Pump
// per direction, the second on a further thread.
void Pump(int from, int to) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  for (;;) {
    ssize_t n = splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n <= 0) break;
    // splice may move less than asked: with 65536 bytes in the pipe and 40000 taken, 25536 remain
    // and must go out before the next read.
    while (n > 0) {
      ssize_t m = splice(p[0], nullptr, to, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m <= 0) {
        n = -1;
        break;
      }
      n -= m;
    }
    if (n < 0) break;
  }
  // Passes the end of stream on while the other direction can still carry data.
  shutdown(to, SHUT_WR);
  close(p[0]);
  close(p[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(ls, 1024) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  sockaddr_in t = a;
  t.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, t] {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(s, reinterpret_cast<const sockaddr*>(&t), sizeof(t)) != 0) {
        close(c);
        close(s);
        return;
      }
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      std::thread back([c, s] { Pump(s, c); });
      Pump(c, s);
      // The other pump still uses both sockets, so they may be closed only after it ends.
      back.join();
      close(c);
      close(s);
    }).detach();
  }
}
