// Text encodings certificates use: PEM blocks (RFC 7468), hex, RFC 3339 times and JSON output.
//
// PEM decoding follows the common lenient reading: the block may be preceded by any text, the
// BEGIN line must start a line, headers are skipped, white space inside the base64 body is
// ignored, and a block that does not parse is skipped in favour of the next one.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "velmor/cert/cert.h"

namespace tovek::velmor::cert {

struct PEMBlock {
  std::string type;
  Bytes bytes;
};

// The first block in `data`, or nullopt. `rest` is what follows the block (all of `data` when
// there is none).
std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view& rest);
// "-----BEGIN <type>-----\n", base64 in 64-character lines, "-----END <type>-----\n".
std::string EncodePEM(std::string_view type, std::span<const uint8_t> bytes);

std::string HexEncode(std::span<const uint8_t> b);
// Fails with "encoding/hex: odd length hex string" or "encoding/hex: invalid byte: U+0067 'g'".
Result<Bytes> HexDecode(std::string_view s);

// RFC 3339 in the local time zone ("Z" for a zero offset); fails for years outside 0..9999.
Result<std::string> FormatTimeJSON(Time t);
// Serialises JSON the way certificate JSON reads: keys sorted, invalid UTF-8 replaced by
// U+FFFD, and <, >, &, U+2028, U+2029 escaped; `indent` uses one tab per level.
std::string DumpJSON(const nlohmann::json& v, bool indent);
// The JSON array of the prefixes' texts.
nlohmann::json PrefixesJSON(const std::vector<Prefix>& p);

}  // namespace tovek::velmor::cert
