#pragma once
// Standard Base64 (RFC 4648, alphabet with "+" and "/", "=" padding).
#include <string>
#include <string_view>

namespace support {

// Encodes bytes as padded standard Base64.
std::string base64Encode(std::string_view bytes);

// Decodes padded standard Base64 into out. Carriage returns and line feeds are skipped
// wherever they stand (as MIME-wrapped input has them); any other character outside the
// alphabet, a missing or misplaced "=", or a length that is not a multiple of four makes
// it return false, with out left empty. Unused low bits of the last group are ignored.
bool base64Decode(std::string_view text, std::string& out);

}  // namespace support
