// The action dispatcher: one flat table of method names, each with its
// payload rule and the handler of the subsystem that serves it.
#pragma once

#include "core/action.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bk::core {

enum class Payload {
  Text,   // "data" must be a JSON string
  None,   // "data" is ignored
  Loose,  // the handler reads "data" itself, whatever it is
};

// One action in flight, as a handler sees it.
class Call {
 public:
  Call(Action action, std::string text) : action_(std::move(action)), text_(std::move(text)) {}

  const Action& action() const { return action_; }
  // The string payload of a Text method; empty otherwise.
  const std::string& text() const { return text_; }

  // Answers this action (once, or twice for "crash").
  void answer(ResultData data, int code = 0) const;
  // For handlers that answer later from a task of their own: each reply
  // function is called exactly once with the answer text, code 0.
  std::function<void(std::string)> reply() const;

 private:
  Action action_;
  std::string text_;
};

using Handler = std::function<boost::asio::awaitable<void>(const Call&)>;

struct MethodEntry {
  std::string_view name;
  Payload payload;
};

// The 86 methods in table order.
const std::vector<MethodEntry>& methodTable();

// Installs the handler of a method of the table; unknown names are refused.
// A method without a handler gets no answer, like an unknown one.
bool registerHandler(std::string_view method, Handler handler);

// Runs one action to its end on the calling task.
boost::asio::awaitable<void> handleAction(Action action);

// The answer sink; the app link by default. Tests may replace it.
void setAnswerSink(std::function<void(const ActionResult&)> sink);
// Sends an answer or a push through the sink.
void sendResult(const ActionResult& r);

}  // namespace bk::core
