#pragma once
// Expected answers shared by the C++ road tests.
#include <string>
#include <string_view>

#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"
#include "pipeline/fact_object.hpp"

namespace qv::test {

// The decompress answer a receiver should give for `text` carried by `packet`.
inline std::string object_text(std::string_view text, std::string_view packet) {
    PacketHeader h;
    parse_header(packet, h);
    JsonObject meta;
    meta.set_uint("cmd", h.cmd);
    meta.set_uint("base_cmd", h.base_cmd);
    meta.set_bool("secure", h.secure);
    meta.set_uint("source_aid", h.source_aid);
    meta.set_uint("tid", h.tid);
    meta.set_uint("timestamp_raw", h.timestamp_raw);
    meta.set_bool("crc16_ok", h.crc16_ok);
    JsonObject obj;
    fact_text_to_object(text, obj);
    obj.set_object("__packet_meta__", std::move(meta));
    std::string out;
    obj.write(out);
    return out;
}

}  // namespace qv::test
