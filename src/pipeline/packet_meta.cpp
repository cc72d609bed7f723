#include "pipeline/packet_meta.hpp"

#include "pipeline/fact_object.hpp"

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

std::string fact_answer(std::string_view fact_text, const PacketHeader& h) {
    JsonObject answer;
    fact_text_to_object(fact_text, answer);
    answer.set_object("__packet_meta__", packet_meta(h, true));
    // Names and punctuation roughly double a fact text.
    std::string out;
    out.reserve(256 + 2 * fact_text.size());
    answer.write(out);
    return out;
}

}  // namespace qv
