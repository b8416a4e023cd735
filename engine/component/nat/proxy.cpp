/*
 * Sends each reply through the write-back current at that moment; the loaded shared pointer keeps
 * it alive across the await, even if UpdateWriteBack replaces it meanwhile.
 */
#include "engine/component/nat/proxy.h"

namespace bk::nat {

constant::awaitable<Result<std::size_t>> writeBackProxy::WriteBack(std::span<const std::byte> b,
                                                                   net::AddrPtr addr) {
  auto wb = wb_.load();
  if (!wb) co_return Fail(ErrNetClosed());
  co_return co_await wb->WriteBack(b, std::move(addr));
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace bk::nat
