/*
 * Subscribes a netlink socket to link, route and address events and takes any arrival as a cue to
 * look up the default interface again, without parsing the messages. The monitor and a coroutine
 * on its executor share one State, which lives until both have let go of it. The callback has to
 * be set before Start, because Start copies it into that State.
 */
#include "engine/listener/tun/monitor.h"

#include "engine/listener/tun/finder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace bk::listener::tun {

namespace asio = boost::asio;

struct NetworkMonitor::State {
  explicit State(async::Executor ex) : sock(ex) {}
  asio::posix::stream_descriptor sock;
  mutable std::mutex mu;
  std::string current;
  Callback callback;
  bool closed = false;

  // Compares and stores under the lock but calls back after releasing it, so the callback may ask
  // for DefaultInterface without deadlocking on the mutex.
  void Refresh() {
    std::string now = CurrentDefaultInterface();
    Callback cb;
    {
      std::lock_guard lk(mu);
      if (closed || now == current) return;
      current = now;
      cb = callback;
    }
    if (cb) cb(now);
  }
};

namespace {

asio::awaitable<void> Watch(std::shared_ptr<NetworkMonitor::State> s);

}  // namespace

Status NetworkMonitor::Start() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    return Fail(Error::Wrap("open netlink monitor",
                            Error::FromCode(boost::system::error_code(errno, boost::system::system_category()))));
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Error::Wrap("bind netlink monitor",
                            Error::FromCode(boost::system::error_code(err, boost::system::system_category()))));
  }
  state_ = std::make_shared<State>(ex_);
  state_->sock.assign(fd);
  // Read after the bind, so a change during set-up still arrives as an event. Seeding the value
  // here also means the starting interface triggers no callback.
  state_->current = CurrentDefaultInterface();
  state_->callback = callback_;
  async::Spawn(ex_, Watch(state_));
  return {};
}

namespace {

asio::awaitable<void> Watch(std::shared_ptr<NetworkMonitor::State> s) {
  std::vector<char> buf(16384);
  for (;;) {
    auto [ec] = co_await s->sock.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || !s->sock.is_open()) co_return;
    bool any = false;
    // Drains the queue, so a burst of events costs one refresh.
    for (;;) {
      ssize_t n = ::recv(s->sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      // ENOBUFS: events were lost; the refresh below reads the state anew.
      if (n < 0 && errno == ENOBUFS) {
        any = true;
        continue;
      }
      break;
    }
    if (any) s->Refresh();
  }
}

}  // namespace

void NetworkMonitor::Refresh() {
  if (state_) state_->Refresh();
}

void NetworkMonitor::Close() {
  auto s = std::move(state_);
  if (!s) return;
  {
    std::lock_guard lk(s->mu);
    s->closed = true;
  }
  // The close runs on the socket's executor and ends the coroutine's pending wait with an error;
  // the captured pointer keeps State alive until then.
  asio::post(s->sock.get_executor(), [s] {
    boost::system::error_code ec;
    s->sock.close(ec);
  });
}

std::string NetworkMonitor::DefaultInterface() const {
  if (!state_) return CurrentDefaultInterface();
  std::lock_guard lk(state_->mu);
  return state_->current;
}

}  // namespace bk::listener::tun
