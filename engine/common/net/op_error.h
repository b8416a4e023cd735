// The network-operation error: an operation name, a network name and
// optional addresses around a cause, which stays in the chain.
#pragma once

#include "engine/common/net/addr.h"

#include <memory>
#include <string>

namespace bk::net {

class OpError : public ErrorNode {
 public:
  OpError(std::string op, std::string net, const AddrPtr& source, const AddrPtr& addr, const Error& cause)
      : ErrorNode(Text(op, net, source, addr, cause), cause.Node()), op_(std::move(op)), net_(std::move(net)) {}
  const std::string& Op() const { return op_; }
  const std::string& Net() const { return net_; }

 private:
  static std::string Text(const std::string& op, const std::string& net, const AddrPtr& source, const AddrPtr& addr,
                          const Error& cause) {
    std::string t = op + " " + net;
    if (addr) {
      t += " ";
      if (source) t += source->String() + "->";
      t += addr->String();
    }
    return t + ": " + cause.Message();
  }
  std::string op_;
  std::string net_;
};

// "op net [source->]addr: cause".
inline Error MakeOpError(std::string op, std::string net, const AddrPtr& source, const AddrPtr& addr,
                         const Error& cause) {
  return Error(std::make_shared<const OpError>(std::move(op), std::move(net), source, addr, cause));
}

}  // namespace bk::net
