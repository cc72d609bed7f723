#pragma once
// The packet's header as the receiver reports it under "__packet_meta__".
#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"

namespace qv {

JsonObject packet_meta(const PacketHeader& h, bool crc16_ok);

}  // namespace qv
