// The write-back holder of a NAT entry: replies go to the client through
// the path of the packet most recently taken from the entry's queue.
#pragma once

#include "engine/constant/tunnel.h"

#include <atomic>
#include <memory>

namespace bk::nat {

class writeBackProxy final : public constant::WriteBackProxy {
 public:
  explicit writeBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}

  constant::awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr addr) override;
  void UpdateWriteBack(constant::WriteBackPtr wb) override { wb_.store(std::move(wb)); }

 private:
  std::atomic<std::shared_ptr<constant::WriteBacker>> wb_;
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb);

}  // namespace bk::nat
