// Runs one coroutine to completion on a private io_context, for tests that
// call coroutine code from a plain test body.
#pragma once

#include <boost/asio.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace bk::support {

template <class T>
T AwaitSync(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

}  // namespace bk::support
