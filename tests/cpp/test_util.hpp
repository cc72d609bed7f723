#pragma once
// Expected answers shared by the C++ road tests.
#include <string>
#include <string_view>

#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"
#include "pipeline/fact_object.hpp"
#include "pipeline/packet_meta.hpp"

namespace qv::test {

// The decompress answer a receiver should give for `text` carried by `packet`.
inline std::string object_text(std::string_view text, std::string_view packet) {
    PacketHeader h;
    parse_header(packet, h);
    return fact_answer(text, h);
}

}  // namespace qv::test
