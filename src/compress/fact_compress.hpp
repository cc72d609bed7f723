#pragma once
// Fact compression: a FactInput blob becomes compact fact text,
//   id "." state "." time "|"  then per reading  id ">" state "." unit ":" value "|"
//   then "&" geohash "|", "#" base64url(url less "https://") "|", "@" base64url(msg)
// for the trailers that are present. Nothing is escaped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compress/compressor.hpp"
#include "compress/number_text.hpp"
#include "compress/standardise.hpp"
#include "compress/unit_code.hpp"

namespace qv {

// Appends the compact text of the FactInput blob `fact` to out. False when the
// blob does not parse; out then holds a partial text the caller cuts back.
bool fact_compress(const Compressor& c, std::string_view fact, std::string& out);
std::optional<std::string> fact_compress(const Compressor& c, std::string_view fact);

// The time value of a fact timestamp: seconds below 1e11 become milliseconds
// when ts_to_ms is set; then truncation toward zero into 64 bits unsigned,
// NaN and negatives giving 0 and values from 2^64 on all ones.
uint64_t fact_time_value(double timestamp, bool ts_to_ms) noexcept;

// Appends the 8-character base64url text of the 6 low-order bytes of t.
void append_time_text(uint64_t t, std::string& out);

}  // namespace qv
