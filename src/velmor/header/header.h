// The 16-byte header in front of every overlay datagram.
//
//   byte 0     high nibble version (1), low nibble message type
//   byte 1     message subtype
//   bytes 2-3  reserved (written as zero, never checked)
//   bytes 4-7  remote index: the receiver's local index of the tunnel, big-endian
//   bytes 8-15 message counter, big-endian (also the AEAD nonce of the packet)
//
// A plain value; parsing and encoding work in the caller's buffer and allocate nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tovek::velmor::header {

using MessageType = uint8_t;
using MessageSubType = uint8_t;

inline constexpr size_t kLen = 16;
inline constexpr uint8_t kVersion = 1;

inline constexpr MessageType kHandshake = 0;
inline constexpr MessageType kMessage = 1;
inline constexpr MessageType kRecvError = 2;
inline constexpr MessageType kLightHouse = 3;
inline constexpr MessageType kTest = 4;
inline constexpr MessageType kCloseTunnel = 5;
inline constexpr MessageType kControl = 6;

inline constexpr MessageSubType kHandshakeIXPSK0 = 0;
inline constexpr MessageSubType kMessageNone = 0;
inline constexpr MessageSubType kMessageRelay = 1;
inline constexpr MessageSubType kTestRequest = 0;
inline constexpr MessageSubType kTestReply = 1;
inline constexpr MessageSubType kNone = 0;

extern const Error ErrHeaderTooShort;  // "header is too short"
extern const Error ErrNilHeader;       // "nil header"

struct H {
  uint8_t Version = 0;
  MessageType Type = 0;
  MessageSubType Subtype = 0;
  uint16_t Reserved = 0;
  uint32_t RemoteIndex = 0;
  uint64_t MessageCounter = 0;

  // Reads the first 16 bytes of `b`; nothing but the length is checked.
  Error Parse(std::span<const uint8_t> b);

  std::string_view TypeName() const;
  std::string_view SubTypeName() const;
  bool IsValidSubType() const;
  std::string String() const;
  // {"messageCounter":..,"remoteIndex":..,"reserved":..,"subType":"..","type":"..","version":..}
  std::string MarshalJSON() const;
};

// Writes `h` into the first 16 bytes of `b` (reserved as zero) and returns them. A null header
// gives ErrNilHeader; a buffer under 16 bytes gives ErrHeaderTooShort.
Result<std::span<uint8_t>> Encode(std::span<uint8_t> b, const H* h);
// The same for callers that build the fields directly; `b` must hold 16 bytes.
void EncodeFields(std::span<uint8_t, kLen> b, MessageType t, MessageSubType st, uint32_t remoteIndex,
                  uint64_t counter);

std::string_view TypeName(MessageType t);
std::string_view SubTypeName(MessageType t, MessageSubType s);
bool IsValidSubType(MessageType t, MessageSubType s);
// "<nil>" for a null header.
std::string String(const H* h);

}  // namespace tovek::velmor::header
