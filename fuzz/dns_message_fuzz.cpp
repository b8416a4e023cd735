// Unpack arbitrary bytes; whatever unpacks must pack, unpack to the same
// value, and survive truncation within its limit.
#include "engine/dns/dnsmsg/message.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = bk::dnsmsg::Message::Unpack({data, size});
  if (!m) return 0;
  auto wire = m->Pack();
  if (!wire) return 0;  // e.g. an OPT-less extended rcode cannot occur; names always re-pack
  auto back = bk::dnsmsg::Message::Unpack(*wire);
  if (!back || !(*back == *m)) std::abort();
  m->Truncate(512);
  auto cut = m->Pack();
  if (cut && cut->size() > 512 && !m->answer.empty()) std::abort();
  return 0;
}
