// Feeds arbitrary first bytes to the TLS and HTTP sniffers and arbitrary
// datagrams to the QUIC sniffing sender.
#include "engine/component/sniffer/http_sniffer.h"
#include "engine/component/sniffer/quic_sniffer.h"
#include "engine/component/sniffer/tls_sniffer.h"

namespace sn = bk::component::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sn::Bytes in(data, size);
  (void)sn::SniffTLS(in);
  (void)sn::ReadClientHello(in);
  (void)sn::SniffHTTP(in);
  sn::quicPacketSender quic(nullptr, nullptr);
  // Several datagrams from one input, split at 0xff 0xff markers.
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 <= size; ++i) {
    if (i + 1 == size || (data[i] == 0xff && i + 1 < size && data[i + 1] == 0xff)) {
      if (!quic.readQUICData(in.subspan(start, i + 1 - start))) break;
      start = i + 1;
    }
  }
  return 0;
}
