/*
 * Builds and tears down Linux network namespaces by running the ip tool, and joins two of them
 * with a veth pair. Names carry the pid and a counter, which lets a later process recognise and
 * delete what a dead one left. Commands enter a namespace through an ip netns exec prefix, while
 * code of this process enters through setns on a helper thread. NetnsPair::Create makes both
 * namespaces, links and addresses them, then waits for the carrier; on failure the unique_ptrs
 * undo what was made.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

namespace bk::support {

namespace {

constexpr const char* kPrefix = "bkt";
// One sequence for namespace and interface names; atomic, so threads creating at the same time get
// different numbers.
std::atomic<unsigned> g_counter{0};

// Signal 0 only tests for existence; EPERM means the process is there but belongs to another user.
bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// "bkt<pid>-<n>": removes namespaces of test processes that no longer run.
void RemoveStale() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto r = RunCommand({"ip", "netns", "list"}, Millis(5000));
    if (!r || r->exit_code != 0) return;
    std::istringstream in(r->output);
    for (std::string line; std::getline(in, line);) {
      // A listed line may read "bkt4242-0 (id: 1)"; only the first word is the name.
      const std::string name = line.substr(0, line.find(' '));
      if (!name.starts_with(kPrefix)) continue;
      const auto dash = name.find('-');
      if (dash == std::string::npos) continue;
      // For "bkt4242-0" the dash is at 7, so substr(3, 4) gives "4242"; 3 is the length of
      // kPrefix.
      const std::string pid_text = name.substr(3, dash - 3);
      if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
      if (pid == getpid() || ProcessAlive(pid)) continue;
      RunCommand({"ip", "netns", "del", name}, Millis(5000));
    }
  });
}

// Processes still inside the namespace are the test's own; they would keep
// the namespace alive after its name is gone.
void KillInside(const std::string& name) {
  auto r = RunCommand({"ip", "netns", "pids", name}, Millis(5000));
  if (!r || r->exit_code != 0) return;
  std::istringstream in(r->output);
  for (std::string pid; in >> pid;) {
    if (pid.find_first_not_of("0123456789") == std::string::npos) kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }
}

// The ioctl sees the interfaces of the namespace the socket was made in, so this must run on a
// thread that has entered it.
bool WaitRunning(const std::string& ifname, Millis timeout) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) {
    ifreq req{};
    std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    up = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING) != 0;
    if (!up) std::this_thread::sleep_for(Millis(2));
  }
  close(fd);
  return up;
}

}  // namespace

bool CanCreateNamespaces() {
  if (geteuid() != 0) return false;
  auto r = RunCommand({"ip", "-V"}, Millis(5000));
  return r && r->exit_code == 0;
}

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  RemoveStale();
  const std::string name = fmt::format("{}{}-{}", kPrefix, getpid(), g_counter++);
  BK_CHECK(support::RunChecked({"ip", "netns", "add", name}));
  // Owned from here on, so a failure to bring up lo still deletes the namespace.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  BK_CHECK(ns->RunChecked({"ip", "link", "set", "lo", "up"}));
  return ns;
}

NetNamespace::~NetNamespace() {
  KillInside(name_);
  RunCommand({"ip", "netns", "del", name_}, Millis(5000));
}

std::vector<std::string> NetNamespace::Wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<CommandResult> NetNamespace::Run(const std::vector<std::string>& argv, Millis timeout) const {
  return RunCommand(Wrap(argv), timeout);
}

Result<std::string> NetNamespace::RunChecked(const std::vector<std::string>& argv, Millis timeout) const {
  return support::RunChecked(Wrap(argv), timeout);
}

Result<std::unique_ptr<Subprocess>> NetNamespace::Spawn(const std::vector<std::string>& argv) const {
  return Subprocess::Start(Wrap(argv));
}

// setns moves only the calling thread, which then stays there; RunIn therefore calls this on a
// thread that ends afterwards.
Status NetNamespace::Enter() const {
  const std::string file = "/run/netns/" + name_;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("netns {}: open: {}", name_, std::strerror(errno));
  const int rc = setns(fd, CLONE_NEWNET);
  // Saved first because close may overwrite errno.
  const int err = errno;
  close(fd);
  if (rc != 0) return Failf("netns {}: setns: {}", name_, std::strerror(err));
  return Ok();
}

Result<std::unique_ptr<NetnsPair>> NetnsPair::Create(const Options& options) {
  std::unique_ptr<NetnsPair> pair(new NetnsPair());
  BK_TRY(pair->a_, NetNamespace::Create());
  BK_TRY(pair->b_, NetNamespace::Create());
  // Interface names hold at most 15 characters.
  const unsigned id = g_counter++ & 0xFFFF;
  // With pid 4242 and id 2 this gives "bk1092x2a". Linux pids stay within 2^22, so six hex digits,
  // and the mask leaves four for id, so the longest name has 14 characters.
  pair->if_a_ = fmt::format("bk{:x}x{:x}a", static_cast<unsigned>(getpid()), id);
  pair->if_b_ = fmt::format("bk{:x}x{:x}b", static_cast<unsigned>(getpid()), id);
  // Made inside A, so the pair never appears in the test's own namespace.
  const std::string mtu = std::to_string(options.mtu);
  // b_ must exist by now, since the peer end is placed in it by name.
  BK_CHECK(pair->a_
               ->RunChecked({"ip", "link", "add", pair->if_a_, "mtu", mtu, "type", "veth", "peer", "name",
                             pair->if_b_, "mtu", mtu, "netns", pair->b_->Name()}));
  struct Side {
    NetNamespace* ns;
    std::string ifname, v4, v6;
  };
  for (const Side& s : {Side{pair->a_.get(), pair->if_a_, kAddrA, kAddrA6},
                        Side{pair->b_.get(), pair->if_b_, kAddrB, kAddrB6}}) {
    BK_CHECK(s.ns->RunChecked({"ip", "addr", "add", s.v4 + "/24", "dev", s.ifname}));
    if (options.ipv6) {
      // nodad: usable at once instead of after duplicate detection.
      BK_CHECK(s.ns->RunChecked({"ip", "-6", "addr", "add", s.v6 + "/64", "dev", s.ifname, "nodad"}));
    }
    BK_CHECK(s.ns->RunChecked({"ip", "link", "set", s.ifname, "up"}));
  }
  // The carrier comes up a moment later; traffic sent before it is lost
  // and a first TCP connect would wait out a SYN retransmission.
  for (const auto& [ns, ifname] : {std::pair{pair->a_.get(), pair->if_a_}, std::pair{pair->b_.get(), pair->if_b_}}) {
    // A separate loop because a veth end has carrier only when both ends are up; waiting for A
    // before B is set up would run into the timeout.
    BK_TRY(const bool up, ns->RunIn([&] { return WaitRunning(ifname, Millis(5000)); }));
    if (!up) return Failf("netns {}: {} did not come up", ns->Name(), ifname);
  }
  return pair;
}

}  // namespace bk::support
