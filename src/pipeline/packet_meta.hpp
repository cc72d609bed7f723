#pragma once
// The packet's header as the receiver reports it under "__packet_meta__".
#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

JsonObject packet_meta(const PacketHeader& h, bool crc16_ok);

// The receiver's answer for a fact text (without its source-id prefix) that
// arrived in a packet whose checksum held: the decoded fact object with the
// header under "__packet_meta__", as compact JSON.
std::string fact_answer(std::string_view fact_text, const PacketHeader& h);
// The same answer appended to out.
void fact_answer_append(std::string& out, std::string_view fact_text, const PacketHeader& h);

// Writes a reading's value v / 10^4 as the answer shows it: the shortest
// fixed-notation text that reads back as the double v / 10000.0, with ".0"
// when that has no point. Needs 64 bytes of room; returns the end.
char* put_reading_value(char* w, int64_t v) noexcept;

}  // namespace qv
