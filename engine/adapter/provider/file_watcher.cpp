/*
 * Reads inotify events for the file's directory in a coroutine and turns each batch that names the
 * file into a delayed callback. Start opens the descriptor and spawns the loop; the loop bumps a
 * generation and spawns Debounce, which calls back only if its generation is still the newest.
 * Close, also run by the destructor, sets a flag and closes the descriptor, which ends the pending
 * read.
 */
#include "engine/adapter/provider/file_watcher.h"

#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace bk::provider {

using async::awaitable;

struct FileWatcher::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex) : ex(ex), fd(ex) {}
  boost::asio::any_io_executor ex;
  boost::asio::posix::stream_descriptor fd;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> closed{false};
};

namespace {

constexpr auto kQuiet = std::chrono::milliseconds(100);

// Writes at 0, 40 and 90 ms get generations 1, 2 and 3; the sleepers wake at 100, 140 and 190 ms,
// and only the last still matches, so cb runs once.
awaitable<void> Debounce(std::weak_ptr<FileWatcher::Impl> weak, std::uint64_t gen, std::function<void()> cb) {
  co_await DefaultClock().Sleep(kQuiet);
  auto impl = weak.lock();
  if (!impl || impl->closed.load() || impl->generation.load() != gen) co_return;
  cb();
}

}  // namespace

Result<std::shared_ptr<FileWatcher>> FileWatcher::New(std::string path, std::function<void()> callback) {
  if (path.empty()) return Fail("file watcher: empty path");
  return std::shared_ptr<FileWatcher>(new FileWatcher(std::move(path), std::move(callback)));
}

FileWatcher::~FileWatcher() { Close(); }

Status FileWatcher::Start(const boost::asio::any_io_executor& ex) {
  std::filesystem::path p(path_);
  // The directory is watched, not the file, so a file that does not exist yet or is replaced by a
  // rename is still seen. A bare name such as a.yaml gives ".".
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string base = p.filename().string();
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrap("inotify", Error(std::strerror(errno))));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO) < 0) {
    // close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(Error::Wrap(fmt::format("watch {}", dir), Error(std::strerror(e))));
  }
  auto impl = std::make_shared<Impl>(ex);
  impl->fd.assign(fd);
  impl_ = impl;
  std::weak_ptr<Impl> weak = impl;
  auto cb = cb_;
  auto loop = [weak, base, cb, ex]() -> awaitable<void> {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      // This strong reference lives through the read, so dropping impl_ alone does not end the
      // loop; closing the descriptor does.
      auto impl = weak.lock();
      if (!impl || impl->closed.load()) co_return;
      boost::system::error_code ec;
      std::size_t n = co_await impl->fd.async_read_some(boost::asio::buffer(buf),
                                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      bool hit = false;
      for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Events about the directory itself carry no name and have len 0. Names are NUL-padded and
        // len counts the padding, so the step below lands on the next event.
        if (ev->len > 0 && base == ev->name) hit = true;
        off += sizeof(inotify_event) + ev->len;
      }
      if (hit) async::Spawn(ex, Debounce(weak, ++impl->generation, cb));
    }
  };
  async::Spawn(ex, std::move(loop));
  return Ok();
}

void FileWatcher::Close() {
  if (!impl_) return;
  if (impl_->closed.exchange(true)) return;
  // The descriptor belongs to the watch task's executor.
  boost::asio::post(impl_->ex, [impl = impl_] {
    boost::system::error_code ec;
    impl->fd.close(ec);
  });
}

}  // namespace bk::provider
