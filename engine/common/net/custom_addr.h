// An address presented under a network name and text of the caller's
// choosing, with the real address still reachable through RawAddr.
#pragma once

#include "engine/common/net/addr.h"

namespace bk::net {

class CustomAddr final : public Addr {
 public:
  CustomAddr(std::string network, std::string text, AddrPtr raw)
      : network_(std::move(network)), text_(std::move(text)), raw_(std::move(raw)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return text_; }
  AddrPtr RawAddr() const override { return raw_; }

 private:
  std::string network_;
  std::string text_;
  AddrPtr raw_;
};

inline AddrPtr NewCustomAddr(std::string network, std::string text, AddrPtr raw) {
  return std::make_shared<CustomAddr>(std::move(network), std::move(text), std::move(raw));
}

}  // namespace bk::net
