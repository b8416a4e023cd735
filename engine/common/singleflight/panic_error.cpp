/*
 * Turns a caught exception into a PanicError, joining a readable text for the thrown value with
 * the call stack at the point of construction.
 */
#include "engine/common/singleflight/panic_error.h"

#include <execinfo.h>

#include <cstdlib>

namespace bk::singleflight {
namespace {

std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  if (names != nullptr) {
    for (int i = 0; i < n; ++i) {
      out += names[i];
      out += '\n';
    }
    // backtrace_symbols returns one block, so the strings in it need no free of their own.
    std::free(names);
  }
  // The first line names the capturing frame, which a waiter never sees.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.erase(0, nl + 1);
  return out;
}

}  // namespace

// thrown_ is declared first and so is initialized before Describe reads it.
PanicError::PanicError(std::exception_ptr thrown)
    : thrown_(std::move(thrown)), value_(Describe(thrown_)), stack_(StackText()) {
  text_ = value_ + "\n\n" + stack_;
}

}  // namespace bk::singleflight
