/*
 * Starts a program with posix_spawn, collects its output through one pipe and waits for its end or
 * the time limit. ExecCmd splits the line and hands the words to ExecArgs, which resolves the
 * path, spawns the child with prepared descriptors, signals and environment, then loops over poll,
 * ReadAvailable and reap. The loop runs to its normal end only when the pipe has reached end of
 * file and the child has been reaped. Failures are worded through Failed, which puts the output so
 * far after the reason.
 */
#include "engine/common/cmd/cmd.h"

#include "engine/common/text/duration_format.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace bk::cmd {
namespace {

using SteadyClock = std::chrono::steady_clock;

// System error texts are written lower-case, as errors are.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name with a slash must be absolute and is returned without a file check, so a missing program
// shows up later as a spawn error. A bare name is tried in kSystemDirs, and the first executable
// regular file wins.
Result<std::string> Resolve(const std::string& name) {
  if (name.empty()) return Fail("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (name[0] != '/') return Failf("exec: {}: relative program paths are not allowed", text::Quote(name));
    return name;
  }
  for (std::string_view dir : kSystemDirs) {
    std::string path = std::string(dir) + "/" + name;
    if (IsExecutableFile(path)) return path;
  }
  return Failf("exec: {}: executable file not found in $PATH", text::Quote(name));
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = ::strsignal(WTERMSIG(status));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + s;
  }
  return fmt::format("wait status {}", status);
}

Error Failed(const Error& reason, const std::string& output) {
  return Error::WithCause(fmt::format("{}, {}", reason.Message(), output), reason);
}

// Needs a non-blocking descriptor: it reads until the pipe is drained, and the EAGAIN that follows
// returns with eof unchanged. A blocking one would hold the caller until the writers close.
void ReadAvailable(int fd, std::string& out, bool& eof) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) eof = true;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 keeps the destructor from closing the same number again, which by then may belong to
    // another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      words.emplace_back(line.substr(start));
      break;
    }
    words.emplace_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  // "sh -c ls -l | wc -l" splits into seven words, and the last five become "ls -l | wc -l" again.
  // Joining with one space restores the text exactly, since each split dropped one.
  if (words.size() > 2 && line.find('|') != std::string_view::npos) {
    std::string rest = words[2];
    for (std::size_t i = 3; i < words.size(); ++i) {
      rest.push_back(' ');
      rest += words[i];
    }
    words.resize(2);
    words.push_back(std::move(rest));
  }
  return words;
}

Result<std::string> ExecCmd(std::string_view line, const ExecOptions& options) {
  return ExecArgs(splitArgs(line), options);
}

Result<std::string> ExecArgs(const std::vector<std::string>& args, const ExecOptions& options) {
  const std::string empty;
  auto path = Resolve(args.empty() ? empty : args[0]);
  if (!path) return Fail(Failed(path.error(), ""));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Failed(Error("pipe: " + ErrnoText(errno)), ""));
  Fd rd(fds[0]);
  Fd wr(fds[1]);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Copies, because envp needs writable, null-terminated strings; they must live until posix_spawn
  // returns.
  std::vector<std::string> env_storage(kEnvironment.begin(), kEnvironment.end());
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Both outputs share one pipe, which keeps their writing order. The dup2 copies lack
  // close-on-exec and so survive into the program; the closefrom action after them drops the
  // remaining descriptors.
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec and the blocked mask is inherited, so both are
  // reset for the child.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so a time-out can stop everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write end, or the read end would not report end of file after the
  // child has gone.
  wr.reset();
  if (err != 0) return Fail(Failed(Error(fmt::format("fork/exec {}: {}", *path, ErrnoText(err))), ""));

  const auto deadline = SteadyClock::now() + options.time_limit;
  // Becomes readable when the child exits, so poll can wait for output and exit together. If the
  // call fails, this holds -1 and the loop looks for the exit at least every 10 ms.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(rd.get(), F_SETFL, O_NONBLOCK);

  std::string output;
  bool eof = false;
  bool exited = false;
  int status = 0;
  // With WNOHANG a child still running gives 0 and leaves exited false; with flags 0 the call
  // blocks until the child ends.
  auto reap = [&](int flags) {
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, flags);
      if (r < 0 && errno == EINTR) continue;
      if (r == pid) exited = true;
      return;
    }
  };

  // Both are needed: a background process can hold the pipe open after the child has exited, and a
  // child can close its output and run on.
  while (!(eof && exited)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The cast cuts down to whole milliseconds, so a remainder under 1 ms counts as expired.
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      if (!exited) reap(0);
      ReadAvailable(rd.get(), output, eof);
      return Fail(Failed(Error::Timeout(fmt::format("time limit of {} exceeded",
                                                    text::FormatDuration(options.time_limit))),
                         output));
    }
    pollfd p[2];
    nfds_t n = 0;
    if (!eof) p[n++] = {rd.get(), POLLIN, 0};
    const bool watch_pid = !exited && pidfd.get() >= 0;
    if (watch_pid) p[n++] = {pidfd.get(), POLLIN, 0};
    // Without a process descriptor, look for the exit now and then.
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), watch_pid || exited ? left.count() : 10));
    const int ready = ::poll(p, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (!eof) ReadAvailable(rd.get(), output, eof);
    if (!exited) reap(WNOHANG);
  }
  if (!exited) {
    ::kill(-pid, SIGKILL);
    reap(0);
    return Fail(Failed(Error("poll: " + ErrnoText(errno)), output));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Failed(Error(StatusText(status)), output));
  return output;
}

Status CheckValue(std::string_view value) {
  auto bad = [&] { return Failf("invalid value for a command: {}", text::Quote(value)); };
  // A "-" is refused only in front: "br-lan" passes, "-j" does not.
  if (value.empty() || value[0] == '-') return bad();
  for (const char c : value) {
    // Space and "|" are left out, so a value cannot change how splitArgs divides the line.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == ':' || c == '/' || c == ',' || c == '=' || c == '+' || c == '@' ||
                    c == '%';
    if (!ok) return bad();
  }
  return Ok();
}

}  // namespace bk::cmd
