// Watches one file through its directory (inotify) and calls back once the
// file has been quiet for 100 ms after being created or written. Deleting
// it calls nothing.
#pragma once

#include "engine/common/errors/error.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace bk::provider {

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
 public:
  static Result<std::shared_ptr<FileWatcher>> New(std::string path, std::function<void()> callback);
  ~FileWatcher();

  // Starts the watch task on ex.
  Status Start(const boost::asio::any_io_executor& ex);
  void Close();

  struct Impl;

 private:
  FileWatcher(std::string path, std::function<void()> cb) : path_(std::move(path)), cb_(std::move(cb)) {}
  std::string path_;
  std::function<void()> cb_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace bk::provider
