// Child processes for tests: started from an argument vector (no shell),
// output captured for failure messages, stopped within a bounded time.
#pragma once

#include "engine/common/errors/error.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bk::support {

using Millis = std::chrono::milliseconds;

struct CommandResult {
  int exit_code = -1;  // 128 + signal number when killed by a signal
  std::string output;  // standard output and error, interleaved
  bool timed_out = false;
};

class Subprocess {
 public:
  // Starts argv[0] (searched in PATH) in a process group of its own, with
  // the test's environment plus extra_env ("NAME=value").
  static Result<std::unique_ptr<Subprocess>> Start(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& extra_env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  // The exit status once the process ended, without waiting.
  std::optional<int> Poll();
  // Waits up to timeout for the process to end.
  std::optional<int> Wait(Millis timeout);
  // SIGTERM to the process group, then SIGKILL after grace; returns the
  // exit status.
  int Stop(Millis grace = Millis(3000));
  // All output so far (the last 1 MiB).
  std::string Output() const;
  // Waits up to timeout until the output contains text.
  bool WaitForOutput(const std::string& text, Millis timeout) const;
  const std::string& CommandLine() const { return command_line_; }
  // Waits up to timeout until everything the process (and anything that
  // inherited its output) wrote has been read.
  bool WaitForOutputEnd(Millis timeout) const;

 private:
  Subprocess() = default;
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string command_line_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
  std::atomic<bool> stop_reading_{false};
};

// Runs argv to completion; a process that outlives timeout is killed and
// reported with timed_out.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv, Millis timeout = Millis(10000));
// As RunCommand, but a non-zero exit is an error naming the command and
// its output.
Result<std::string> RunChecked(const std::vector<std::string>& argv, Millis timeout = Millis(10000));

}  // namespace bk::support
