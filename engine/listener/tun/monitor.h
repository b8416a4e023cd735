// Watches the kernel's links and routes (rtnetlink multicast groups) and
// keeps the current default interface, calling back when it changes.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/errors/error.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace bk::listener::tun {

class NetworkMonitor {
 public:
  // callback gets the new default interface name, empty when none is left.
  using Callback = std::function<void(const std::string&)>;
  explicit NetworkMonitor(async::Executor ex) : ex_(std::move(ex)) {}
  ~NetworkMonitor() { Close(); }

  void SetCallback(Callback cb) { callback_ = std::move(cb); }
  Status Start();
  void Close();
  std::string DefaultInterface() const;
  // Reads the default interface again; calls back when it changed.
  void Refresh();

 struct State;

 private:
  async::Executor ex_;
  Callback callback_;
  std::shared_ptr<State> state_;
};

}  // namespace bk::listener::tun
