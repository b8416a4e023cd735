// A fresh temporary directory, removed with its content when it goes away.
#pragma once

#include "engine/common/errors/error.h"

#include <memory>
#include <string>
#include <string_view>

namespace bk::support {

class TempDir {
 public:
  static Result<std::unique_ptr<TempDir>> Create(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& str() const { return path_; }
  std::string Sub(std::string_view name) const { return path_ + "/" + std::string(name); }
  Status Write(std::string_view name, std::string_view content) const;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace bk::support
