// Wraps every datagram the dispatcher receives with its flow's metadata and
// NAT key. The key is computed once here; the dispatcher hashes it to pick
// the UDP worker queue and uses it as the NAT-table key.
#pragma once

#include "engine/constant/metadata.h"
#include "engine/constant/tunnel.h"

namespace bk::constant {

// The adapter forwards Data, Drop, LocalAddr and WriteBack to packet, and
// also offers PacketRejector: Reject calls the packet's own Reject when the
// packet has one, and otherwise does nothing and succeeds.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

}  // namespace bk::constant
