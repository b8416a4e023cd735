/*
 * Builds error chains out of immutable shared nodes. Wrapping makes a new node that points at the
 * cause's node, so Is and IsTimeout can walk from the outermost link inwards. The Err functions
 * each hand out one fixed node, which is what makes them comparable by identity.
 */
#include "engine/common/errors/error.h"

#include <boost/asio/error.hpp>

#include <cctype>

namespace bk {

namespace {
std::shared_ptr<const ErrorNode> MakeNode(std::string text, std::shared_ptr<const ErrorNode> cause = nullptr,
                                          bool timeout = false) {
  return std::make_shared<const ErrorNode>(std::move(text), std::move(cause), timeout);
}
}  // namespace

Error::Error() : node_(MakeNode("error")) {}
Error::Error(std::string text) : node_(MakeNode(std::move(text))) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  // The 2 is for the ": " separator.
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Error(MakeNode(std::move(text), cause.node_));
}

Error Error::WithCause(std::string text, const Error& cause) { return Error(MakeNode(std::move(text), cause.node_)); }

Error Error::Timeout(std::string text) { return Error(MakeNode(std::move(text), nullptr, true)); }

Error Error::FromCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  // These codes map to the shared errors rather than to new text, so callers can test the result
  // with Is.
  if (ec == ae::eof) return ErrEOF();
  if (ec == ae::timed_out) return ErrDeadlineExceeded();
  if (ec == ae::operation_aborted || ec == ae::bad_descriptor) return ErrNetClosed();
  std::string text = ec.message();
  // System texts start with a capital; the engine's texts are lower-case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    // Only a capital not followed by another is lowered: "Connection refused" becomes "connection
    // refused", while a text that opens with an acronym stays as it is.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error(std::move(text));
}

bool Error::Is(const Error& target) const {
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->CauseNode().get()) {
    // Compares node addresses, so an equal text in another node does not match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool Error::IsTimeout() const {
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->CauseNode().get()) {
    if (n->OwnTimeout()) return true;
  }
  return false;
}

// The static is built on the first call, so it is usable even while other static objects are being
// initialised, and later calls return the same node.
const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}
const Error& ErrClosedPipe() {
  static const Error e("io: read/write on closed pipe");
  return e;
}
const Error& ErrDeadlineExceeded() {
  // Built with Timeout so that IsTimeout holds for it and for whatever wraps it.
  static const Error e = Error::Timeout("i/o timeout");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e("short buffer");
  return e;
}
const Error& ErrNetClosed() {
  static const Error e("use of closed network connection");
  return e;
}

}  // namespace bk
