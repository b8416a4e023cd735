/*
 * Runs a child process with its output and error streams sent into one pipe, which a background
 * thread drains into a capped buffer. The caller's thread collects the exit status, while the
 * reader thread fills the buffer under the mutex and signals the condition variable that the
 * output waits sleep on. Process exit and end of output are separate events, so RunCommand waits
 * for the first, then for the second, before it copies the text.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace bk::support {

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

// Folds a wait status into one number as shells do: exit 3 gives 3, death by SIGKILL (9) gives
// 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// For messages only: arguments are joined without quoting, so the result can't be split back into
// argv.
std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s.push_back(' ');
    s += a;
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& extra_env) {
  if (argv.empty()) return Fail("subprocess: empty command");
  int fds[2];
  // Close-on-exec keeps both original descriptors out of spawned programs; the child gets the pipe
  // only through the dup2 copies on 1 and 2.
  if (pipe2(fds, O_CLOEXEC) != 0) return Failf("subprocess: pipe: {}", std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child leader of a new group whose id equals its pid, which is what lets Stop
  // signal kill(-pid_).
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handlers keep signals blocked or ignored in the test process from
  // carrying over, so SIGTERM works on the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  // Pointers are taken only once env_store is complete, since growing the vector could move the
  // strings they point into.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or the reader would never see end of file.
  close(fds[1]);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    close(fds[0]);
    return Failf("subprocess: start {}: {}", argv[0], std::strerror(rc));
  }
  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = pid;
  p->command_line_ = Join(argv);
  p->reader_ = std::thread([raw = p.get(), fd = fds[0]] { raw->ReadLoop(fd); });
  return p;
}

Subprocess::~Subprocess() {
  // Order matters: end the process, let the reader drain what is left, then ask it to quit and
  // join it before the members it uses are destroyed.
  if (pid_ > 0 && !status_) Stop(Millis(1000));
  // A descendant that left the group may still hold the pipe open.
  WaitForOutputEnd(Millis(500));
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
}

void Subprocess::ReadLoop(int fd) {
  char buf[4096];
  while (!stop_reading_) {
    pollfd pfd{fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_reading_ even when nothing is written.
    const int pr = poll(&pfd, 1, 50);
    if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
    if (pr < 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<std::size_t>(n));
    // Drops the oldest bytes: a full buffer of 1048576 that gains 4096 loses its first 4096.
    if (output_.size() > kMaxOutput) output_.erase(0, output_.size() - kMaxOutput);
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<int> Subprocess::Poll() {
  if (status_) return status_;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  // A successful waitpid reaps the child and frees its pid, so the status is cached and later
  // calls don't wait on it again.
  if (r == pid_) status_ = DecodeStatus(st);
  return status_;
}

std::optional<int> Subprocess::Wait(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto s = Poll()) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(5));
  }
}

int Subprocess::Stop(Millis grace) {
  if (auto s = Poll()) return *s;
  // The whole group, so helpers the program forked (workers) go too.
  kill(-pid_, SIGTERM);
  if (auto s = Wait(grace)) {
    kill(-pid_, SIGKILL);  // stragglers of the group
    return *s;
  }
  kill(-pid_, SIGKILL);
  int st = 0;
  // SIGKILL can't be caught or ignored, so this wait has no deadline; it only retries when a
  // signal interrupts it.
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = DecodeStatus(st);
  return *status_;
}

std::string Subprocess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool Subprocess::WaitForOutputEnd(Millis timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return eof_; });
}

bool Subprocess::WaitForOutput(const std::string& text, Millis timeout) const {
  std::unique_lock lock(mu_);
  // End of output also ends the wait, so the text is searched once more to tell a match from a
  // stream that finished without it.
  return cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || eof_; }) &&
         output_.find(text) != std::string::npos;
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, Millis timeout) {
  BK_TRY(auto p, Subprocess::Start(argv));
  CommandResult r;
  if (auto s = p->Wait(timeout)) {
    r.exit_code = *s;
  } else {
    r.timed_out = true;
    r.exit_code = p->Stop(Millis(500));
  }
  // Bytes may still sit in the pipe after exit; the limit covers a descendant that keeps it open.
  p->WaitForOutputEnd(Millis(1000));
  r.output = p->Output();
  return r;
}

Result<std::string> RunChecked(const std::vector<std::string>& argv, Millis timeout) {
  BK_TRY(auto r, RunCommand(argv, timeout));
  if (r.timed_out) return Failf("{}: timed out\n{}", Join(argv), r.output);
  if (r.exit_code != 0) return Failf("{}: exit status {}\n{}", Join(argv), r.exit_code, r.output);
  return r.output;
}

}  // namespace bk::support
