// The network-operation error: an operation name, a network name and
// optional addresses around a cause, which stays in the chain.
#pragma once

#include "engine/common/net/addr.h"

#include <boost/asio/error.hpp>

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

// A system error that keeps its code, for callers that decide by it.
class SysError : public ErrorNode {
 public:
  SysError(const boost::system::error_code& ec)
      : ErrorNode(Error::FromCode(ec).Message(), nullptr, ec == boost::asio::error::timed_out), code_(ec) {}
  const boost::system::error_code& Code() const { return code_; }

 private:
  boost::system::error_code code_;
};

// Like Error::FromCode, but the code stays reachable through As<SysError>.
inline Error FromSysCode(const boost::system::error_code& ec) {
  Error plain = Error::FromCode(ec);
  // Identity kinds (EOF, closed) keep their identity.
  if (plain == ErrEOF() || plain == ErrNetClosed() || plain == ErrDeadlineExceeded()) return plain;
  return Error(std::make_shared<const SysError>(ec));
}

// "op net [source->]addr: cause".
inline Error MakeOpError(std::string op, std::string net, const AddrPtr& source, const AddrPtr& addr,
                         const Error& cause) {
  return Error(std::make_shared<const OpError>(std::move(op), std::move(net), source, addr, cause));
}

}  // namespace bk::net
