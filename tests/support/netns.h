// Network namespaces for end-to-end tests. Every address lives inside a
// namespace the test made, so test traffic never leaves the machine; names
// are unique per process and instance, so tests may run in parallel.
#pragma once

#include "engine/common/errors/error.h"
#include "tests/support/subprocess.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace bk::support {

// True when this process may create namespaces (tests skip otherwise).
bool CanCreateNamespaces();

class NetNamespace {
 public:
  // A fresh namespace with its loopback up. Namespaces that crashed test
  // processes left behind are removed first.
  static Result<std::unique_ptr<NetNamespace>> Create();
  // Kills what still runs inside and deletes the namespace (and with it
  // every interface in it).
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& Name() const { return name_; }
  // argv prefixed so that it runs inside the namespace.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;
  Result<CommandResult> Run(const std::vector<std::string>& argv, Millis timeout = Millis(10000)) const;
  Result<std::string> RunChecked(const std::vector<std::string>& argv, Millis timeout = Millis(10000)) const;
  Result<std::unique_ptr<Subprocess>> Spawn(const std::vector<std::string>& argv) const;

  // Calls f on a thread that joined the namespace and returns its result;
  // sockets made there stay in the namespace when used elsewhere.
  template <class F>
  auto RunIn(F&& f) const -> Result<std::invoke_result_t<F>>;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  Status Enter() const;  // on the calling thread
  std::string name_;
};

// Two namespaces joined by a veth pair, with addresses in 10.200.0.0/24 and
// fd00:6b74::/64 (the same in every instance: each namespace has its own
// stack, so parallel instances do not clash).
class NetnsPair {
 public:
  struct Options {
    int mtu = 1500;
    bool ipv6 = true;
  };
  static Result<std::unique_ptr<NetnsPair>> Create() { return Create(Options{}); }
  static Result<std::unique_ptr<NetnsPair>> Create(const Options& options);

  NetNamespace& A() { return *a_; }
  NetNamespace& B() { return *b_; }
  const std::string& IfA() const { return if_a_; }
  const std::string& IfB() const { return if_b_; }
  static constexpr const char* kAddrA = "10.200.0.1";
  static constexpr const char* kAddrB = "10.200.0.2";
  static constexpr const char* kAddrA6 = "fd00:6b74::1";
  static constexpr const char* kAddrB6 = "fd00:6b74::2";

 private:
  NetnsPair() = default;
  // b_ goes first: deleting either namespace removes the pair.
  std::unique_ptr<NetNamespace> a_;
  std::unique_ptr<NetNamespace> b_;
  std::string if_a_, if_b_;
};

template <class F>
auto NetNamespace::RunIn(F&& f) const -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::optional<Error> error;
  std::exception_ptr thrown;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::thread t([&] {
    if (auto st = Enter(); !st) {
      error = st.error();
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        value = f();
      }
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  t.join();
  if (thrown) std::rethrow_exception(thrown);
  if (error) return Fail(*error);
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*value);
  }
}

}  // namespace bk::support
