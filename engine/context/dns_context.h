// One DNS request handled by the local DNS service: the request's
// cancellation context, an id for logs, and how it was answered. Only the
// task serving the request sets the answer type.
#pragma once

#include "engine/common/utils/uuid.h"
#include "engine/constant/context.h"

#include <any>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace bk::context {

// Answer types the DNS handlers store.
inline constexpr std::string_view DNSTypeRaw = "raw";        // by the resolver
inline constexpr std::string_view DNSTypeFakeIP = "fakeip";  // with a fake IP
inline constexpr std::string_view DNSTypeHost = "host";      // from the hosts table

class DNSContext {
 public:
  explicit DNSContext(ContextPtr parent);

  const utils::UUID& ID() const { return id_; }
  void SetType(std::string_view tp) { tp_.assign(tp); }
  // Empty until a handler set it.
  const std::string& Type() const { return tp_; }

  // The request's own cancellation context.
  const ContextPtr& Ctx() const { return ctx_; }
  std::optional<SysTime> Deadline() const { return ctx_->Deadline(); }
  std::stop_token Done() const { return ctx_->Done(); }
  std::optional<Error> Err() const { return ctx_->Err(); }
  const std::any* Value(const void* key) const { return ctx_->Value(key); }

 private:
  ContextPtr ctx_;
  utils::UUID id_;
  std::string tp_;
};
using DNSContextPtr = std::shared_ptr<DNSContext>;

DNSContextPtr NewDNSContext(ContextPtr parent);

}  // namespace bk::context
