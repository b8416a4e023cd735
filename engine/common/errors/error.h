// Errors are values: Result<T> holds either a T or an Error. An Error keeps
// its full text (lower-case, "context: cause") and the chain of causes, so
// callers can test identity (Is) and kind (As, Timeout) the way a wrapped
// error chain is tested elsewhere in the engine.
#pragma once

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace bk {

// One link of an error chain. Subclass it to carry structured data (an
// operation error with its addresses, say) and find it again with Error::As.
class ErrorNode {
 public:
  ErrorNode(std::string text, std::shared_ptr<const ErrorNode> cause, bool timeout = false)
      : text_(std::move(text)), cause_(std::move(cause)), timeout_(timeout) {}
  virtual ~ErrorNode() = default;

  const std::string& Text() const { return text_; }
  const std::shared_ptr<const ErrorNode>& CauseNode() const { return cause_; }
  // This link itself reports a time-out (a deadline, say).
  bool OwnTimeout() const { return timeout_; }

 private:
  std::string text_;
  std::shared_ptr<const ErrorNode> cause_;
  bool timeout_;
};

class Error {
 public:
  // A bare error with the text "error"; prefer the named constructors.
  Error();
  explicit Error(std::string text);
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  template <class... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  // "context: cause" with the cause kept in the chain.
  static Error Wrap(std::string_view context, const Error& cause);
  template <class... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
  }
  // An error whose text is given in full but which still wraps cause
  // (for formats where the cause is not at the end).
  static Error WithCause(std::string text, const Error& cause);
  // An error that reports itself as a time-out.
  static Error Timeout(std::string text);
  // From a system or Asio error code; end of file maps to Eof().
  static Error FromCode(const boost::system::error_code& ec);

  const std::string& Message() const { return node_->Text(); }
  const char* what() const { return node_->Text().c_str(); }
  // The wrapped cause, or an empty optional when this is the innermost link.
  bool HasCause() const { return node_->CauseNode() != nullptr; }
  Error Cause() const { return Error(node_->CauseNode()); }
  const std::shared_ptr<const ErrorNode>& Node() const { return node_; }

  // True when target's identity occurs anywhere in this chain.
  bool Is(const Error& target) const;
  // The first link of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorNode* n = node_.get(); n != nullptr; n = n->CauseNode().get()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }
  // True when any link reports a time-out.
  bool IsTimeout() const;

  // Identity, not text: two errors are the same when they share a node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::Format(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

// The identity kinds that connections report and callers compare with Is.
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
const Error& ErrDeadlineExceeded();  // "i/o timeout", a time-out
const Error& ErrShortBuffer();       // "short buffer"
const Error& ErrNetClosed();         // "use of closed network connection"

}  // namespace bk

template <>
struct fmt::formatter<bk::Error> : fmt::formatter<std::string_view> {
  auto format(const bk::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Propagate the error of a Result-returning expression.
#define BK_CONCAT_INNER(a, b) a##b
#define BK_CONCAT(a, b) BK_CONCAT_INNER(a, b)
#define BK_TRY_IMPL(tmp, lhs, expr, ret)                \
  auto tmp = (expr);                                    \
  if (!tmp) ret ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// BK_TRY(auto x, f());  then x is the value.
#define BK_TRY(lhs, expr) BK_TRY_IMPL(BK_CONCAT(bk_try_, __LINE__), lhs, expr, return)
// The same inside a coroutine.
#define BK_CO_TRY(lhs, expr) BK_TRY_IMPL(BK_CONCAT(bk_try_, __LINE__), lhs, expr, co_return)
// For Status-returning expressions.
#define BK_CHECK(expr)                                              \
  do {                                                              \
    auto bk_check_ = (expr);                                        \
    if (!bk_check_) return ::std::unexpected(std::move(bk_check_).error()); \
  } while (0)
#define BK_CO_CHECK(expr)                                              \
  do {                                                                 \
    auto bk_check_ = (expr);                                           \
    if (!bk_check_) co_return ::std::unexpected(std::move(bk_check_).error()); \
  } while (0)
