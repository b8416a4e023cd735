// Names the host of a TCP connection that starts with an HTTP/1.x request
// or with the HTTP/2 cleartext preface (prior knowledge).
#pragma once

#include "engine/component/sniffer/base_sniffer.h"

#include <memory>
#include <string>

namespace bk::component::sniffer {

// The host of the bytes seen so far, a need answer, or a final error.
Result<std::string> SniffHTTP(Bytes data);

class HTTPSniffer final : public constant::sniffer::Sniffer {
 public:
  explicit HTTPSniffer(std::shared_ptr<BaseSniffer> base) : base_(std::move(base)) {}
  std::string Protocol() const override { return "http"; }
  Result<std::string> SniffData(std::span<const std::byte> data) override { return SniffHTTP(AsBytes(data)); }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::TCP; }
  bool SupportPort(std::uint16_t port) const override { return base_->SupportPort(port); }

 private:
  std::shared_ptr<BaseSniffer> base_;
};

}  // namespace bk::component::sniffer
