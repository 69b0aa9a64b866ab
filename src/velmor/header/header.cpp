/*
 * Converts the 16-byte datagram header between wire bytes and an H, and names its type and subtype
 * for logs and JSON. Both encoders take the byte layout from EncodeFields, and every name lookup
 * goes through one table, kTypes. Parse accepts type and subtype numbers that table does not know,
 * so a caller that cares must ask IsValidSubType; the name functions answer "unknown" for them.
 */
#include "velmor/header/header.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovek::velmor::header {

const Error ErrHeaderTooShort = Error::Sentinel("header is too short");
const Error ErrNilHeader = Error::Sentinel("nil header");

namespace {

// A subtype's position in its list is its number, so the list's length is also the bound
// IsValidSubType checks against.
struct typeInfo {
  std::string_view name;
  std::initializer_list<std::string_view> subtypes;
};

// Indexed by message type; subtypes by subtype number.
const typeInfo kTypes[] = {
    {"handshake", {"ix_psk0"}},
    {"message", {"none", "relay"}},
    {"recvError", {"none"}},
    {"lightHouse", {"none"}},
    {"test", {"testRequest", "testReply"}},
    {"closeTunnel", {"none"}},
    {"control", {"none"}},
};

constexpr std::string_view kUnknown = "unknown";

}  // namespace

std::string_view TypeName(MessageType t) { return t < std::size(kTypes) ? kTypes[t].name : kUnknown; }

std::string_view SubTypeName(MessageType t, MessageSubType s) {
  if (t >= std::size(kTypes) || s >= kTypes[t].subtypes.size()) return kUnknown;
  return kTypes[t].subtypes.begin()[s];
}

bool IsValidSubType(MessageType t, MessageSubType s) {
  return t < std::size(kTypes) && s < kTypes[t].subtypes.size();
}

Error H::Parse(std::span<const uint8_t> b) {
  if (b.size() < kLen) return ErrHeaderTooShort;
  // A first byte of 0x14 gives Version 1 and Type 4.
  Version = b[0] >> 4;
  Type = b[0] & 0x0F;
  Subtype = b[1];
  Reserved = static_cast<uint16_t>(b[2] << 8 | b[3]);
  RemoteIndex = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
                static_cast<uint32_t>(b[6]) << 8 | b[7];
  // The loop shifts the old value along, so a reused H must start from zero.
  MessageCounter = 0;
  for (size_t i = 8; i < kLen; ++i) MessageCounter = MessageCounter << 8 | b[i];
  return {};
}

void EncodeFields(std::span<uint8_t, kLen> b, MessageType t, MessageSubType st, uint32_t remoteIndex,
                  uint64_t counter) {
  b[0] = static_cast<uint8_t>(kVersion << 4 | (t & 0x0F));
  b[1] = st;
  b[2] = b[3] = 0;
  // Most significant byte first: the shifts are 24, 16, 8 and 0, so 0x01020304 is written as 01 02
  // 03 04.
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(remoteIndex >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

// h->Reserved is not carried over: those bytes go out as zero even when h was parsed from a packet
// that had them set.
Result<std::span<uint8_t>> Encode(std::span<uint8_t> b, const H* h) {
  if (h == nullptr) return ErrNilHeader;
  if (b.size() < kLen) return ErrHeaderTooShort;
  auto out = b.first<kLen>();
  EncodeFields(out, h->Type, h->Subtype, h->RemoteIndex, h->MessageCounter);
  // The version nibble is the header's own, not forced to 1.
  out[0] = static_cast<uint8_t>(h->Version << 4 | (h->Type & 0x0F));
  return std::span<uint8_t>(out);
}

// Without the header:: qualifier the name would find this member instead of the free function.
std::string_view H::TypeName() const { return header::TypeName(Type); }
std::string_view H::SubTypeName() const { return header::SubTypeName(Type, Subtype); }
bool H::IsValidSubType() const { return header::IsValidSubType(Type, Subtype); }

std::string H::String() const {
  return fmt::format("ver={} type={} subtype={} reserved={:#x} remoteindex={} messagecounter={}", Version,
                     TypeName(), SubTypeName(), Reserved, RemoteIndex, MessageCounter);
}

std::string String(const H* h) { return h ? h->String() : "<nil>"; }

// nlohmann::json keeps object keys sorted, so the output is alphabetical whatever the order here.
std::string H::MarshalJSON() const {
  nlohmann::json j = {{"version", Version},         {"type", TypeName()},
                      {"subType", SubTypeName()},   {"reserved", Reserved},
                      {"remoteIndex", RemoteIndex}, {"messageCounter", MessageCounter}};
  return j.dump();
}

}  // namespace tovek::velmor::header
