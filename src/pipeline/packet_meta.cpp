#include "pipeline/packet_meta.hpp"

namespace qv {

JsonObject packet_meta(const PacketHeader& h, bool crc16_ok) {
    JsonObject meta;
    meta.reserve(7);
    meta.set_uint("cmd", h.cmd);
    meta.set_uint("base_cmd", h.base_cmd);
    meta.set_bool("secure", h.secure);
    meta.set_uint("source_aid", h.source_aid);
    meta.set_uint("tid", h.tid);
    meta.set_uint("timestamp_raw", h.timestamp_raw);
    meta.set_bool("crc16_ok", crc16_ok);
    return meta;
}

}  // namespace qv
