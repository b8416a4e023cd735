/*
 * Calls back once a burst of changes to the watched files has gone quiet. Start puts inotify
 * watches on the parent directories and spawns WatchLoop, which filters events by file name and
 * spawns a Debounce task for each read that holds a match. The tasks share Impl, whose generation
 * counter lets only the latest Debounce call back and whose closed flag stops them.
 */
#include "engine/common/fswatch/file_watcher.h"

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
#include <map>
#include <set>

namespace bk::fswatch {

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

// Each hit starts its own timer with its own generation. With hits at 0 and 50 ms, the first timer
// wakes at 100 ms, finds a newer generation and ends; the second calls back at 150 ms. A Close
// during the wait also suppresses the call.
awaitable<void> Debounce(std::weak_ptr<FileWatcher::Impl> weak, std::uint64_t gen, std::function<void()> cb) {
  co_await DefaultClock().Sleep(kQuiet);
  auto impl = weak.lock();
  if (!impl || impl->closed.load() || impl->generation.load() != gen) co_return;
  cb();
}

// The fixed head of an inotify event (the kernel's struct ends in a
// flexible name array, which a coroutine frame cannot hold).
struct EventHead {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::uint32_t len;
};
// The parser steps through the buffer by this size, so it has to match the kernel's header
// exactly.
static_assert(sizeof(EventHead) == sizeof(inotify_event));

// Watch descriptor -> the file names watched in that directory.
using Names = std::map<int, std::set<std::string>>;

awaitable<void> WatchLoop(std::weak_ptr<FileWatcher::Impl> weak, Names names, std::function<void()> cb,
                          boost::asio::any_io_executor ex) {
  char buf[8192];
  for (;;) {
    auto impl = weak.lock();
    if (!impl || impl->closed.load()) co_return;
    boost::system::error_code ec;
    std::size_t n = co_await impl->fd.async_read_some(boost::asio::buffer(buf),
                                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Closing the descriptor ends a pending read with an error, which is how Close stops a waiting
    // loop.
    if (ec) co_return;
    bool hit = false;
    // A coroutine frame does not keep the buffer's alignment, so each event
    // head is copied out before it is read.
    for (std::size_t off = 0; off + sizeof(EventHead) <= n;) {
      EventHead ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      // Events about the directory itself carry no name and have len 0; they are skipped.
      if (ev.len > 0 && off + sizeof ev + ev.len <= n) {
        const char* name = buf + off + sizeof ev;
        auto it = names.find(ev.wd);
        // The kernel pads the name with null bytes and len counts them, so the string is cut at
        // the first null before the look-up.
        if (it != names.end() && it->second.contains(std::string(name, ::strnlen(name, ev.len)))) hit = true;
      }
      off += sizeof ev + ev.len;
    }
    if (hit) async::Spawn(ex, Debounce(weak, ++impl->generation, cb));
  }
}

}  // namespace

Result<std::shared_ptr<FileWatcher>> FileWatcher::New(std::vector<std::string> paths, std::function<void()> callback) {
  if (paths.empty()) return Fail("file watcher: empty path");
  for (const auto& p : paths)
    if (p.empty()) return Fail("file watcher: empty path");
  return std::shared_ptr<FileWatcher>(new FileWatcher(std::move(paths), std::move(callback)));
}

FileWatcher::~FileWatcher() { Close(); }

Status FileWatcher::Start(const boost::asio::any_io_executor& ex) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrap("inotify", Error(std::strerror(errno))));
  Names names;
  for (const auto& path : paths_) {
    // The directory is watched, not the file, so a file that does not exist yet or is replaced by
    // a rename is still noticed.
    std::filesystem::path p(path);
    std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    std::error_code ec;
    // The error code is not examined here: if the directory is still absent, adding the watch
    // fails and reports it.
    std::filesystem::create_directories(dir, ec);
    int wd = inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO);
    if (wd < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(Error::Wrap(fmt::format("watch {}", dir), Error(std::strerror(e))));
    }
    // Adding a directory twice returns the same descriptor, so files that share a directory gather
    // in one set.
    names[wd].insert(p.filename().string());
  }
  auto impl = std::make_shared<Impl>(ex);
  // From here Impl owns the descriptor and closes it.
  impl->fd.assign(fd);
  impl_ = impl;
  async::Spawn(ex, WatchLoop(impl, std::move(names), cb_, ex));
  return Ok();
}

void FileWatcher::Close() {
  if (!impl_) return;
  // Only the first call gets past this, so the close is posted once. The posted handler holds its
  // own reference, which keeps Impl alive after the watcher is gone.
  if (impl_->closed.exchange(true)) return;
  // The descriptor belongs to the watch task's executor.
  boost::asio::post(impl_->ex, [impl = impl_] {
    boost::system::error_code ec;
    impl->fd.close(ec);
  });
}

}  // namespace bk::fswatch
