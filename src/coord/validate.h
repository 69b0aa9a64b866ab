// Checks of what clients send, before anything reaches the database. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "velmor/cert/cert.h"

namespace tovek::coord {

inline constexpr size_t kMaxNameCodePoints = 64;

// 32 hexadecimal digits, returned in lower case; nullopt otherwise.
std::optional<std::string> CanonicalDeviceID(std::string_view id);

// A device's X25519 public key in its PEM form ("VELMOR X25519 PUBLIC KEY", 32 bytes), with
// nothing but white space around the block.
Result<velmor::cert::Bytes> ParseDevicePublicKey(std::string_view pem);

// White space trimmed at both ends; invalid UTF-8 and control characters are errors; longer
// than `maxCodePoints` is an error unless `truncate`, which cuts it at a code point boundary.
Result<std::string> CleanName(std::string_view text, size_t maxCodePoints, bool truncate);

// Decodes one query parameter of a URL target ("a=1&b=2"): '+' is a blank, %XX a byte.
// nullopt when absent or malformed.
std::optional<std::string> QueryParam(std::string_view query, std::string_view key);

// A friendly room name for rooms created without one ("Brave Otter").
std::string FriendlyRoomName();
// A fresh room code XXXX-XXXX from the system's cryptographic random source.
std::string NewRoomCode();

}  // namespace tovek::coord
