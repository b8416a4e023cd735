// Runs one external program and returns everything it wrote. The core may
// hold elevated rights, so programs are started from an argument vector
// (never through a shell of our own), found only in fixed system
// directories, given a fixed minimal environment, and stopped at a time
// limit. Values placed into command lines go through FormatCmd.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/errors/error.h"
#include "engine/common/text/quote.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace bk::cmd {

// Where programs named without a slash are looked for, in this order.
inline constexpr std::array<std::string_view, 4> kSystemDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
// The whole environment a program gets.
inline constexpr std::array<std::string_view, 2> kEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{30'000};

struct ExecOptions {
  // The program and everything it started are killed when it runs longer.
  std::chrono::milliseconds time_limit = kDefaultTimeLimit;
};

// Splits at every single space: no trimming, no quoting, two spaces give an
// empty argument. When that gives more than two words and the line holds a
// "|", the words after the second are joined back into one third argument
// (a shell, its command option and a pipeline).
std::vector<std::string> splitArgs(std::string_view line);

// Runs the program the line names. On success: its standard output and
// standard error interleaved in the order written. On failure (not found,
// not startable, non-zero exit, signal, time limit) the error reads
// "<reason>, <what it wrote before failing>"; a time limit reports a time-out.
Result<std::string> ExecCmd(std::string_view line, const ExecOptions& options = {});
// The same for an argument vector: args[0] names the program.
Result<std::string> ExecArgs(const std::vector<std::string>& args, const ExecOptions& options = {});

namespace detail {
inline async::awaitable<Result<std::string>> ExecOnPool(std::string line, ExecOptions options) {
  co_return ExecCmd(line, options);
}
}  // namespace detail

// ExecCmd on the blocking pool, so a worker never waits for a program.
inline async::awaitable<Result<std::string>> ExecCmdAsync(
    std::string line, ExecOptions options = {},
    boost::asio::thread_pool& pool = async::Runtime::Default().Blocking()) {
  co_return co_await boost::asio::co_spawn(pool.get_executor(), detail::ExecOnPool(std::move(line), options),
                                           boost::asio::use_awaitable);
}

// A value that may stand as one word of a command line: not empty, not
// starting with "-" (it would read as an option), and only letters, digits
// and . _ - : / , = + @ % (addresses, prefixes, ports, marks, names).
Status CheckValue(std::string_view value);

// fmt::format for command lines: every argument's text must pass
// CheckValue, so a value can neither split into more words nor turn into
// an option or a pipeline.
template <class... Args>
Result<std::string> FormatCmd(fmt::format_string<Args...> f, const Args&... args) {
  Status ok = Ok();
  (
      [&] {
        if (!ok) return;
        ok = CheckValue(fmt::format("{}", args));
      }(),
      ...);
  if (!ok) return Fail(ok.error());
  return fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...));
}

}  // namespace bk::cmd
