#pragma once
// The one base64 codec: RFC 4648 standard alphabet with canonical padding, and
// the URL-safe alphabet without padding. Decoders are strict: any character
// outside the alphabet, wrong padding or non-zero leftover bits is refused.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

void base64_std_encode(std::string_view in, std::string& out);
void base64url_encode(std::string_view in, std::string& out);
std::string base64_std_encode(std::string_view in);
std::string base64url_encode(std::string_view in);

bool base64_std_decode(std::string_view in, std::string& out);
bool base64url_decode(std::string_view in, std::string& out);
// Whole groups only (a multiple of 4 characters, 3 bytes each) written to out,
// which has room for them: the same strict check, no string.
bool base64url_decode_groups(std::string_view in, char* out);

}  // namespace qv
