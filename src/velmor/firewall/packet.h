// The firewall's flow key: one IP packet reduced to this node's point of view (local and remote
// address and port, protocol, non-first-fragment flag), and the one parser that fills it.
//
// A `Packet` is a plain value (no heap), written in place by `newPacket` into a record the reader
// task owns and reuses; it is also the key of tracked flows and of the per-reader cache. The
// reply to a packet has the same key, because both are written from this node's side.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "velmor/util/netip.h"

namespace tovek::velmor::firewall {

// IP protocol numbers the firewall names.
inline constexpr uint8_t kProtoAny = 0;
inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// Rule ports: 0 is any port, -1 a non-first fragment (which carries no ports).
inline constexpr int32_t kPortAny = 0;
inline constexpr int32_t kPortFragment = -1;

struct Packet {
  Addr LocalAddr;   // destination when incoming, source when outgoing
  Addr RemoteAddr;  // source when incoming, destination when outgoing
  uint16_t LocalPort = 0;
  uint16_t RemotePort = 0;
  uint8_t Protocol = 0;
  bool Fragment = false;

  Packet Copy() const { return *this; }
  friend bool operator==(const Packet&, const Packet&) = default;
  // A fast hash over all six fields, for the flow tables.
  size_t Hash() const;

  // The log form: {"LocalAddr":"10.42.0.7","RemoteAddr":"10.42.0.9","LocalPort":700,
  // "RemotePort":800,"Protocol":"udp","Fragment":false}; an unnamed protocol prints as
  // "unknown 47".
  std::string MarshalJSON() const;
};

struct PacketHash {
  size_t operator()(const Packet& p) const noexcept { return p.Hash(); }
};

// "icmp", "tcp", "udp", "icmpv6", or "unknown %v" of the number.
std::string ProtocolName(uint8_t proto);

// Parse failures; each is a fixed sentinel, so reporting one allocates nothing.
extern const Error kErrPacketTooShort;         // "packet is too short"
extern const Error kErrUnknownIPVersion;       // "packet is an unknown ip version"
extern const Error kErrIPv4PacketTooShort;     // "ipv4 packet is too short"
extern const Error kErrIPv4InvalidHeaderLength;  // "invalid ipv4 header length"
extern const Error kErrIPv6PacketTooShort;     // "ipv6 packet is too short"

// Fills `fp` from the IP packet `data`. Incoming (from a peer, towards the tun device): the
// source is the remote side. Outgoing (read from the tun device): the source is the local side.
// Returns nil or one of the sentinels above; on failure `fp` holds no meaningful flow. Reads
// `data` in place, allocates nothing; any thread.
Error newPacket(std::span<const uint8_t> data, bool incoming, Packet& fp);

}  // namespace tovek::velmor::firewall

template <>
struct std::hash<tovek::velmor::firewall::Packet> {
  size_t operator()(const tovek::velmor::firewall::Packet& p) const noexcept { return p.Hash(); }
};
