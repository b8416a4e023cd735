// Plays the app's side of the core link for tests and `make run`: binds the
// socket the way the app does, starts BrivelKovrinCore with it, sends
// actions and reads answers and pushes.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bk::testing {

// One frame from the core: the header line and the body.
struct CoreFrame {
  nlohmann::json header;
  std::string body;

  std::string id() const { return header.value("id", ""); }
  int code() const { return header.value("code", 0); }
  bool raw() const { return header.value("raw", false); }
  // The body as JSON (raw bodies that are not JSON come back as a string).
  nlohmann::json json() const;
};

class AppDriver {
 public:
  struct Options {
    std::string corePath;          // the core program
    bool tcp = false;              // loopback TCP port instead of a unix socket
    std::vector<std::string> env;  // extra NAME=value entries
    std::chrono::milliseconds connectTimeout{6000};
  };

  AppDriver() = default;
  ~AppDriver();
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;

  // Binds, starts the core and waits for it to dial back. Returns an error
  // text on failure.
  std::optional<std::string> start(const Options& o);

  // Sends an action; returns its id.
  std::string send(const std::string& method, const nlohmann::json& data);
  // Sends an action without a "data" key.
  std::string sendNoData(const std::string& method);
  // Sends one frame as given (for malformed input).
  bool sendFrame(const std::string& payload);
  bool sendLength(std::uint32_t length);
  bool sendBytes(const std::string& bytes);

  // The next frame, or nullopt on time-out or end of link.
  std::optional<CoreFrame> read(std::chrono::milliseconds timeout);
  // Sends and waits for the answer with that id; pushes and other answers
  // that arrive meanwhile are kept for later reads.
  std::optional<CoreFrame> call(const std::string& method, const nlohmann::json& data,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<CoreFrame> waitFor(const std::string& id, std::chrono::milliseconds timeout);
  // The next push of that message type.
  std::optional<CoreFrame> waitForPush(const std::string& type, std::chrono::milliseconds timeout);

  // Closes the app's end of the link.
  void closeLink();
  // Waits for the core to exit; its exit status, or -1 on time-out.
  int waitExit(std::chrono::milliseconds timeout);
  // What the core wrote to standard error so far.
  std::string coreStderr() const;
  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }

 private:
  std::optional<CoreFrame> readOne(std::chrono::milliseconds timeout);
  std::optional<CoreFrame> waitUntil(const std::function<bool(const CoreFrame&)>& want,
                                     std::chrono::milliseconds timeout);
  bool readExact(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline);

  int listenFd_ = -1;
  int fd_ = -1;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string address_;
  std::string socketPath_;
  std::string stderrPath_;
  std::deque<CoreFrame> pending_;
  unsigned long counter_ = 0;
};

}  // namespace bk::testing
