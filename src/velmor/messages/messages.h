// Control messages exchanged inside established tunnels, on the protocol-buffer wire format of
// the schema "velmor.proto" (package velmor): lighthouse messages (`VelmorMeta`, header type 3),
// relay set-up (`VelmorControl`, header type 6), and `VelmorPing` (schema only).
//
// Plain values, owned by whoever decodes or builds them. Encoding writes fields in ascending
// number order, leaves out zero scalars and missing messages, and packs `OldRelayVpnAddrs`.
// Decoding resets the message, skips unknown fields, lets a later scalar win, merges a repeated
// message field into the same message and appends repeated fields; 32-bit fields keep the low 32
// bits of the varint. Overlay addresses travel in a version-1 form (IPv4 as a big-endian number)
// or a version-2 form (`Addr`, 128 bits, IPv4 mapped).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "velmor/util/netip.h"

namespace tovek::velmor::wire {
class Writer;
}

namespace tovek::velmor::messages {

// An IP address of 128 bits: the big-endian halves of its 16-byte form.
struct Addr {
  uint64_t Hi = 0;
  uint64_t Lo = 0;

  uint64_t GetHi() const { return Hi; }
  uint64_t GetLo() const { return Lo; }
  size_t Size() const;
  Result<std::vector<uint8_t>> Marshal() const;
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> out) const;
  Error Unmarshal(std::span<const uint8_t> in);
  // Decoding into this message without resetting it first (repeated message fields merge).
  Error merge(std::span<const uint8_t> in);
  void writeFields(wire::Writer& w) const;
  void Reset() { *this = Addr{}; }
  std::string String() const;
  friend bool operator==(const Addr&, const Addr&) = default;
};

struct V4AddrPort {
  uint32_t Addr = 0;  // IPv4 as a big-endian number
  uint32_t Port = 0;

  uint32_t GetAddr() const { return Addr; }
  uint32_t GetPort() const { return Port; }
  size_t Size() const;
  Result<std::vector<uint8_t>> Marshal() const;
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> out) const;
  Error Unmarshal(std::span<const uint8_t> in);
  // Decoding into this message without resetting it first (repeated message fields merge).
  Error merge(std::span<const uint8_t> in);
  void writeFields(wire::Writer& w) const;
  void Reset() { *this = V4AddrPort{}; }
  std::string String() const;
  friend bool operator==(const V4AddrPort&, const V4AddrPort&) = default;
};

struct V6AddrPort {
  uint64_t Hi = 0;
  uint64_t Lo = 0;
  uint32_t Port = 0;

  uint64_t GetHi() const { return Hi; }
  uint64_t GetLo() const { return Lo; }
  uint32_t GetPort() const { return Port; }
  size_t Size() const;
  Result<std::vector<uint8_t>> Marshal() const;
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> out) const;
  Error Unmarshal(std::span<const uint8_t> in);
  // Decoding into this message without resetting it first (repeated message fields merge).
  Error merge(std::span<const uint8_t> in);
  void writeFields(wire::Writer& w) const;
  void Reset() { *this = V6AddrPort{}; }
  std::string String() const;
  friend bool operator==(const V6AddrPort&, const V6AddrPort&) = default;
};

// The address a message is about, with the form it came in.
struct VpnAddrAndVersion {
  velmor::Addr addr;
  int version = 1;  // 1 or 2
  Error err;
};

struct VelmorMetaDetails {
  uint32_t OldVpnAddr = 0;
  std::vector<V4AddrPort> V4AddrPorts;
  uint32_t counter = 0;  // part of the schema; not set or read by this system
  std::vector<V6AddrPort> V6AddrPorts;
  std::vector<uint32_t> OldRelayVpnAddrs;
  std::optional<Addr> VpnAddr;
  std::vector<Addr> RelayVpnAddrs;

  uint32_t GetOldVpnAddr() const { return OldVpnAddr; }
  const std::vector<V4AddrPort>& GetV4AddrPorts() const { return V4AddrPorts; }
  uint32_t GetCounter() const { return counter; }
  const std::vector<V6AddrPort>& GetV6AddrPorts() const { return V6AddrPorts; }
  const std::vector<uint32_t>& GetOldRelayVpnAddrs() const { return OldRelayVpnAddrs; }
  // The zero Addr when missing.
  const Addr& GetVpnAddr() const;
  const std::vector<Addr>& GetRelayVpnAddrs() const { return RelayVpnAddrs; }

  // A non-zero OldVpnAddr gives that IPv4 address and version 1; else a present VpnAddr gives its
  // address and version 2; else "invalid packet, malformed detailsVpnAddr" (version 1).
  VpnAddrAndVersion GetVpnAddrAndVersion() const;
  // Every OldRelayVpnAddrs entry as IPv4, then every RelayVpnAddrs entry.
  std::vector<velmor::Addr> GetRelays() const;

  size_t Size() const;
  Result<std::vector<uint8_t>> Marshal() const;
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> out) const;
  Error Unmarshal(std::span<const uint8_t> in);
  // Decoding into this message without resetting it first (repeated message fields merge).
  Error merge(std::span<const uint8_t> in);
  void writeFields(wire::Writer& w) const;
  void Reset() { *this = VelmorMetaDetails{}; }
  std::string String() const;
  friend bool operator==(const VelmorMetaDetails&, const VelmorMetaDetails&) = default;
};

struct VelmorMeta {
  enum MessageType : int32_t {
    None = 0,
    HostQuery = 1,
    HostQueryReply = 2,
    HostUpdateNotification = 3,
    HostMovedNotification = 4,
    HostPunchNotification = 5,
    HostWhoami = 6,
    HostWhoamiReply = 7,
    PathCheck = 8,
    PathCheckReply = 9,
    HostUpdateNotificationAck = 10,
  };

  MessageType Type = None;
  std::optional<VelmorMetaDetails> Details;

  MessageType GetType() const { return Type; }
  // An empty details message when missing.
  const VelmorMetaDetails& GetDetails() const;

  size_t Size() const;
  Result<std::vector<uint8_t>> Marshal() const;
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> out) const;
  Error Unmarshal(std::span<const uint8_t> in);
  // Decoding into this message without resetting it first (repeated message fields merge).
  Error merge(std::span<const uint8_t> in);
  void writeFields(wire::Writer& w) const;
  void Reset() { *this = VelmorMeta{}; }
  std::string String() const;
  friend bool operator==(const VelmorMeta&, const VelmorMeta&) = default;
};

struct VelmorPing {
  enum MessageType : int32_t { Ping = 0, Reply = 1 };

  MessageType Type = Ping;
  uint64_t Time = 0;

  MessageType GetType() const { return Type; }
  uint64_t GetTime() const { return Time; }
  size_t Size() const;
  Result<std::vector<uint8_t>> Marshal() const;
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> out) const;
  Error Unmarshal(std::span<const uint8_t> in);
  // Decoding into this message without resetting it first (repeated message fields merge).
  Error merge(std::span<const uint8_t> in);
  void writeFields(wire::Writer& w) const;
  void Reset() { *this = VelmorPing{}; }
  std::string String() const;
  friend bool operator==(const VelmorPing&, const VelmorPing&) = default;
};

struct VelmorControl {
  enum MessageType : int32_t { None = 0, CreateRelayRequest = 1, CreateRelayResponse = 2 };

  MessageType Type = None;
  uint32_t InitiatorRelayIndex = 0;
  uint32_t ResponderRelayIndex = 0;
  uint32_t OldRelayToAddr = 0;
  uint32_t OldRelayFromAddr = 0;
  std::optional<Addr> RelayToAddr;
  std::optional<Addr> RelayFromAddr;

  MessageType GetType() const { return Type; }
  uint32_t GetInitiatorRelayIndex() const { return InitiatorRelayIndex; }
  uint32_t GetResponderRelayIndex() const { return ResponderRelayIndex; }
  uint32_t GetOldRelayToAddr() const { return OldRelayToAddr; }
  uint32_t GetOldRelayFromAddr() const { return OldRelayFromAddr; }
  const Addr& GetRelayToAddr() const;
  const Addr& GetRelayFromAddr() const;

  size_t Size() const;
  Result<std::vector<uint8_t>> Marshal() const;
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> out) const;
  Error Unmarshal(std::span<const uint8_t> in);
  // Decoding into this message without resetting it first (repeated message fields merge).
  Error merge(std::span<const uint8_t> in);
  void writeFields(wire::Writer& w) const;
  void Reset() { *this = VelmorControl{}; }
  std::string String() const;
  friend bool operator==(const VelmorControl&, const VelmorControl&) = default;
};

// Enum value names ("HostQuery"); unknown values print as their number.
std::string MetaTypeName(VelmorMeta::MessageType t);
std::string PingTypeName(VelmorPing::MessageType t);
std::string ControlTypeName(VelmorControl::MessageType t);

// --- Conversions shared by the lighthouse and the relays ------------------------------------

// The 16 bytes from Hi and Lo; an IPv4-mapped address becomes plain IPv4.
velmor::Addr protoAddrToNetAddr(const Addr& a);
AddrPort protoV4AddrPortToNetAddrPort(const V4AddrPort& ap);
AddrPort protoV6AddrPortToNetAddrPort(const V6AddrPort& ap);
// An address in its 16-byte form (IPv4 mapped).
Addr netAddrToProtoAddr(const velmor::Addr& a);
// Only for IPv4 addresses / for anything else.
V4AddrPort netAddrToProtoV4AddrPort(const velmor::Addr& a, uint16_t port);
V6AddrPort netAddrToProtoV6AddrPort(const velmor::Addr& a, uint16_t port);

// The first address that lies in one of `prefixes`, trying the prefixes in order and, for each,
// the addresses in order.
std::optional<velmor::Addr> findNetworkUnion(std::span<const Prefix> prefixes,
                                             std::span<const velmor::Addr> addrs);

}  // namespace tovek::velmor::messages
