// Accept and read loops wait before retrying after the process ran out of
// descriptors or buffers, instead of spinning on the same error.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"

#include <boost/asio/awaitable.hpp>

namespace bk::adapter::inbound {

// EMFILE, ENFILE, ENOBUFS or ENOMEM anywhere in the error's chain.
bool IsResourceError(const Error& e);

class AcceptBackoff {
 public:
  static constexpr Duration kMin = std::chrono::milliseconds(5);
  static constexpr Duration kMax = std::chrono::seconds(1);
  // Sleeps after a resource error, doubling up to kMax; other errors
  // retry at once.
  boost::asio::awaitable<void> Failed(Error e);
  void Succeeded() { next_ = kMin; }
  Duration Next() const { return next_; }

 private:
  Duration next_ = kMin;
};

}  // namespace bk::adapter::inbound
