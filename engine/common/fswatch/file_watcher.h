// Watches files through their directories (inotify) and calls back once the
// files have been quiet for 100 ms after one of them was created or written.
// Deleting a file calls nothing.
#pragma once

#include "engine/common/errors/error.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bk::fswatch {

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
 public:
  static Result<std::shared_ptr<FileWatcher>> New(std::vector<std::string> paths, std::function<void()> callback);
  static Result<std::shared_ptr<FileWatcher>> New(std::string path, std::function<void()> callback) {
    return New(std::vector<std::string>{std::move(path)}, std::move(callback));
  }
  ~FileWatcher();

  // Starts the watch task on ex.
  Status Start(const boost::asio::any_io_executor& ex);
  void Close();

  struct Impl;

 private:
  FileWatcher(std::vector<std::string> paths, std::function<void()> cb) : paths_(std::move(paths)), cb_(std::move(cb)) {}
  std::vector<std::string> paths_;
  std::function<void()> cb_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace bk::fswatch
