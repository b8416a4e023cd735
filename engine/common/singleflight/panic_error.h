// PanicError stands for an exception that escaped a shared call: its text is
// the thrown value's text, a blank line and the stack of the task that
// caught it, so every caller that shares the call sees where it failed.
#pragma once

#include <exception>
#include <string>

namespace bk::singleflight {

class PanicError : public std::exception {
 public:
  // Captures the current stack; call from the handler that caught thrown.
  explicit PanicError(std::exception_ptr thrown);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Value() const { return value_; }
  const std::string& Stack() const { return stack_; }
  // The thrown exception itself.
  std::exception_ptr Unwrap() const { return thrown_; }

 private:
  std::exception_ptr thrown_;
  std::string value_;
  std::string stack_;
  std::string text_;
};

}  // namespace bk::singleflight
