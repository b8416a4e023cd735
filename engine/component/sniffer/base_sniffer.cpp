/*
 * Holds the shared errors of the sniffers and the port check they have in common. A sniffer that
 * has seen too few bytes returns NeedAtLeast with the length it wants, and a caller gets that
 * number back with NeedLength to tell "ask again later" from a final refusal.
 */
#include "engine/component/sniffer/base_sniffer.h"

namespace bk::component::sniffer {

// Each error is a function-local static, built on first use, so it is ready even when another
// file's static initialisation asks for it.
#define BK_SNIFF_ERROR(name, text) \
  const Error& name() {            \
    static const Error e(text);    \
    return e;                      \
  }
BK_SNIFF_ERROR(ErrorUnsupportedSniffer, "unsupported sniffer")
BK_SNIFF_ERROR(ErrorSniffFailed, "all sniffer failed")
BK_SNIFF_ERROR(ErrNoClue, "not enough information for making a decision")
BK_SNIFF_ERROR(ErrNotHTTP, "not an HTTP")
BK_SNIFF_ERROR(ErrHostIsIP, "host is ip")
BK_SNIFF_ERROR(ErrNotTLS, "not TLS header")
BK_SNIFF_ERROR(ErrNotClientHello, "not client hello")
BK_SNIFF_ERROR(ErrNotQUIC, "not QUIC")
BK_SNIFF_ERROR(ErrNotQUICInitial, "not QUIC initial packet")
BK_SNIFF_ERROR(ErrQUICDecrypt, "QUIC decryption failed")
#undef BK_SNIFF_ERROR

errNeedAtLeastData::errNeedAtLeastData(std::int64_t len)
    : ErrorNode(fmt::format("{}, need at least length: {}", ErrNoClue().Message(), len), ErrNoClue().Node()),
      length(len) {}

Error NeedAtLeast(std::int64_t length) { return Error(std::make_shared<errNeedAtLeastData>(length)); }

// Looks at e's own node only; a need error wrapped inside another error gives nullopt.
std::optional<std::int64_t> NeedLength(const Error& e) {
  if (auto* n = dynamic_cast<const errNeedAtLeastData*>(e.Node().get())) return n->length;
  return std::nullopt;
}

bool BaseSniffer::SupportPort(std::uint16_t port) const {
  // No ranges means no restriction, not a sniffer without ports.
  if (ports_.empty()) return true;
  for (const auto& r : ports_) {
    if (r.Contains(port)) return true;
  }
  return false;
}

}  // namespace bk::component::sniffer
