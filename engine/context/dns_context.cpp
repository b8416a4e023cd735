/*
 * Ties a new random id to the parent context, with the background context standing in for a null
 * parent.
 */
#include "engine/context/dns_context.h"

namespace bk::context {

DNSContext::DNSContext(ContextPtr parent)
    : ctx_(parent ? std::move(parent) : Context::Background()), id_(utils::NewUUIDV4()) {}

DNSContextPtr NewDNSContext(ContextPtr parent) { return std::make_shared<DNSContext>(std::move(parent)); }

}  // namespace bk::context
