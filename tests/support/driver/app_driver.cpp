/*
 * Runs a core program as a child process and talks to it over a local stream socket. start()
 * listens first, then forks the core with the address as its argument and accepts the one
 * connection the core makes back. Frames in both directions are a 4-byte length in host byte order
 * followed by the payload. Waiting calls read frames one by one and put those they don't want into
 * pending_, which later reads and waits look through first, so answers and pushes may arrive in
 * any order. Nothing here locks, so one thread should use a driver at a time.
 */
#include "tests/support/driver/app_driver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace bk::testing {

// A body that does not parse comes back as a JSON string holding the raw text; the parse itself
// does not throw.
nlohmann::json CoreFrame::json() const {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return nlohmann::json(body);
  return j;
}

// The child is killed only while exitStatus_ is negative, meaning it has not been reaped. After a
// successful waitExit the pid may belong to another process, so it must not be signalled again.
AppDriver::~AppDriver() {
  closeLink();
  if (pid_ > 0 && exitStatus_ < 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (!socketPath_.empty()) unlink(socketPath_.c_str());
  if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

std::optional<std::string> AppDriver::start(const Options& o) {
  std::mt19937 rng(std::random_device{}());
  char name[64];
  // The random suffix keeps the socket and stderr paths of drivers running at the same time apart.
  std::snprintf(name, sizeof name, "BrivelKovrin_%08x", static_cast<unsigned>(rng()));
  if (o.tcp) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "bind: " + std::string(strerror(errno));
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = std::to_string(ntohs(a.sin_port));
  } else {
    socketPath_ = std::string("/tmp/") + name + ".sock";
    // bind fails on a path that already exists, so a leftover is removed first.
    unlink(socketPath_.c_str());
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath_.c_str(), sizeof a.sun_path - 1);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "bind: " + std::string(strerror(errno));
    address_ = socketPath_;
  }
  // Listening before the fork means the core can connect as soon as it starts; the connection
  // waits in the backlog until accept4.
  if (listen(listenFd_, 4) != 0) return "listen: " + std::string(strerror(errno));

  stderrPath_ = std::string("/tmp/") + name + ".stderr";
  pid_ = fork();
  if (pid_ < 0) return "fork failed";
  if (pid_ == 0) {
    int errFd = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errFd >= 0) dup2(errFd, 2);
    // putenv keeps the pointer and does not copy. That holds here because the child's copy of
    // o.env lives until execl replaces the process.
    for (const auto& e : o.env) putenv(const_cast<char*>(e.c_str()));
    execl(o.corePath.c_str(), o.corePath.c_str(), address_.c_str(), static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the exit handlers and the buffered output copied from
    // the parent, and 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  pollfd p{listenFd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(o.connectTimeout.count())) != 1) return "core did not connect in time";
  fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return "accept: " + std::string(strerror(errno));
  return std::nullopt;
}

// The id is the method plus a running number, such as getIsInit#1, so repeated calls of one method
// can be told apart. The result of sendFrame is not passed on; a failed send shows up later as a
// missing answer.
std::string AppDriver::send(const std::string& method, const nlohmann::json& data) {
  std::string id = method + "#" + std::to_string(++counter_);
  nlohmann::json a = {{"id", id}, {"method", method}, {"data", data}};
  sendFrame(a.dump());
  return id;
}

std::string AppDriver::sendNoData(const std::string& method) {
  std::string id = method + "#" + std::to_string(++counter_);
  nlohmann::json a = {{"id", id}, {"method", method}};
  sendFrame(a.dump());
  return id;
}

// Sends a bare length with no payload, so a test can announce a size and then send something else
// or nothing.
bool AppDriver::sendLength(std::uint32_t length) {
  return ::send(fd_, &length, 4, MSG_NOSIGNAL) == 4;
}

// A 5-byte payload goes out as 9 bytes: the length 5 in four bytes, then the text.
bool AppDriver::sendFrame(const std::string& payload) {
  std::string buf(4 + payload.size(), '\0');
  auto len = static_cast<std::uint32_t>(payload.size());
  std::memcpy(buf.data(), &len, 4);
  std::memcpy(buf.data() + 4, payload.data(), payload.size());
  return sendBytes(buf);
}

bool AppDriver::sendBytes(const std::string& buf) {
  std::size_t off = 0;
  while (off < buf.size()) {
    // send may take only part of the buffer, so the loop goes on from off. MSG_NOSIGNAL turns a
    // closed link into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The time left is worked out again before each poll, so many small pieces cannot stretch the wait
// past the deadline. A closed link, an error and a time-out all give false.
bool AppDriver::readExact(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t off = 0;
  while (off < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t got = ::recv(fd_, buf + off, n - off, 0);
    if (got <= 0) return false;
    off += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<CoreFrame> AppDriver::readOne(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint32_t len = 0;
  if (!readExact(reinterpret_cast<char*>(&len), 4, deadline)) return std::nullopt;
  std::string payload(len, '\0');
  // Once the length has been read, the payload gets 5 more seconds, because giving up in the
  // middle of a frame would leave the next read starting inside it.
  if (len && !readExact(payload.data(), len, deadline + std::chrono::seconds(5))) return std::nullopt;
  auto nl = payload.find('\n');
  CoreFrame f;
  f.header = nlohmann::json::parse(payload.substr(0, nl), nullptr, false);
  // Splits at the first newline, so later newlines stay in the body. Without one the whole payload
  // is the header and the body stays empty.
  if (nl != std::string::npos) f.body = payload.substr(nl + 1);
  return f;
}

std::optional<CoreFrame> AppDriver::read(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    CoreFrame f = std::move(pending_.front());
    pending_.pop_front();
    return f;
  }
  return readOne(timeout);
}

// Looks through the kept frames in order of arrival before reading new ones. With a frame kept, it
// can succeed even with a zero timeout.
std::optional<CoreFrame> AppDriver::waitUntil(const std::function<bool(const CoreFrame&)>& want,
                                              std::chrono::milliseconds timeout) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (want(*it)) {
      CoreFrame f = std::move(*it);
      pending_.erase(it);
      return f;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto f = readOne(left);
    if (!f) return std::nullopt;
    if (want(*f)) return f;
    pending_.push_back(std::move(*f));  // kept for later reads
  }
  return std::nullopt;
}

std::optional<CoreFrame> AppDriver::waitFor(const std::string& id, std::chrono::milliseconds timeout) {
  return waitUntil([&](const CoreFrame& f) { return f.id() == id; }, timeout);
}

std::optional<CoreFrame> AppDriver::waitForPush(const std::string& type, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&](const CoreFrame& f) {
        if (f.header.value("method", "") != "message") return false;
        auto j = f.json();
        return j.is_object() && j.value("type", "") == type;
      },
      timeout);
}

std::optional<CoreFrame> AppDriver::call(const std::string& method, const nlohmann::json& data,
                                         std::chrono::milliseconds timeout) {
  return waitFor(send(method, data), timeout);
}

void AppDriver::closeLink() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

int AppDriver::waitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_ >= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal is reported the way a shell does it: SIGKILL, number 9, gives 137. The value is
      // stored, so later calls return it without waiting for a child that is gone.
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exitStatus_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string AppDriver::coreStderr() const {
  std::ifstream in(stderrPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace bk::testing
