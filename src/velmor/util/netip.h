// IP address, address-and-port and prefix values shared by every part of the engine.
//
// All three are small, trivially copyable values (no heap), safe to copy between threads and to
// use on the packet path. An `Addr` is invalid (the zero value), IPv4, or IPv6 with an optional
// zone; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stays IPv6 until `Unmap` is called, so
// callers decide where mapped forms collapse. Text forms: 10.42.0.7, 2001:db8::1 (shortest form,
// lower case), ::ffff:10.42.0.7, fe80::1%eth0; 10.42.0.7:4242 and [2001:db8::1]:4242;
// 10.42.0.7/16 (host bits kept as given). Invalid values print as "invalid IP",
// "invalid AddrPort" and "invalid Prefix".
//
// Ordering (`<=>`): invalid < every IPv4 < every IPv6, then by address bytes, then by zone text;
// prefixes then by length; address-and-port then by port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tovek::velmor {

class Prefix;

class Addr {
 public:
  constexpr Addr() = default;  // invalid

  // IPv4 from its four bytes / from its big-endian 32-bit number (10.42.0.7 is 0x0A2A0007).
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr FromV4Uint32(uint32_t v);
  // IPv6 from 16 bytes, kept as given (an IPv4-mapped form stays IPv6; see Unmap).
  static Addr From16(const std::array<uint8_t, 16>& b);
  // IPv6 from two big-endian halves (the wire form with Hi and Lo).
  static Addr FromHiLo(uint64_t hi, uint64_t lo);
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives nullopt.
  static std::optional<Addr> FromSlice(std::span<const uint8_t> b);

  // Parses 10.42.0.7, 2001:db8::1, ::ffff:10.42.0.7, fe80::1%eth0. Errors read
  // `ParseAddr("x"): unable to parse IP`, with the reason and sometimes ` (at "rest")`.
  static Result<Addr> Parse(std::string_view s);
  // Parse for literals known to be good (tests, constants); an invalid Addr on error.
  static Addr MustParse(std::string_view s);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address for an IPv4-mapped IPv6 address; anything else unchanged.
  Addr Unmap() const;
  // 0, 32 or 128.
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  // Only for IPv4 (and undefined content otherwise): the 4 bytes / big-endian number.
  std::array<uint8_t, 4> As4() const;
  uint32_t V4Uint32() const;
  // The 16-byte form; IPv4 in its IPv4-mapped form. All zeros for invalid.
  const std::array<uint8_t, 16>& As16() const { return b_; }
  // The big-endian halves of As16().
  uint64_t Hi() const;
  uint64_t Lo() const;
  // The address bytes: 4 for IPv4, 16 for IPv6, none for invalid.
  std::span<const uint8_t> Bytes() const;

  // The IPv6 zone, "" when none. Zones are interned for the life of the process.
  std::string_view Zone() const;
  bool HasZone() const { return zone_ != 0; }
  // The same address with zone `z` (IPv6 only; IPv4 and invalid addresses are returned as is).
  Addr WithZone(std::string_view z) const;
  Addr WithoutZone() const;

  bool IsUnspecified() const;       // 0.0.0.0 or ::
  bool IsLoopback() const;          // 127/8 or ::1
  bool IsMulticast() const;         // 224/4 or ff00::/8
  bool IsLinkLocalUnicast() const;  // 169.254/16 or fe80::/10
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsGlobalUnicast() const;

  // The masked prefix of `bits` length. Errors when bits is negative or above BitLen; an invalid
  // address gives an invalid prefix.
  Result<Prefix> ToPrefix(int bits) const;
  // The next / previous address; invalid when it would wrap.
  Addr Next() const;
  Addr Prev() const;

  std::string String() const;
  // Appends String() to `out` without building a temporary.
  void AppendTo(std::string& out) const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.family_ == b.family_ && a.zone_ == b.zone_ && a.b_ == b.b_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);
  size_t Hash() const;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 kept in mapped form
  uint8_t family_ = 0;           // 0 invalid, 4, 6
  uint32_t zone_ = 0;            // interned zone id, 0 = none
};

class AddrPort {
 public:
  constexpr AddrPort() = default;
  AddrPort(Addr a, uint16_t port) : addr_(a), port_(port) {}

  // Parses 10.42.0.7:4242, [2001:db8::1]:4242, [fe80::1%eth0]:4242.
  static Result<AddrPort> Parse(std::string_view s);
  static AddrPort MustParse(std::string_view s);
  // From a socket address of family AF_INET or AF_INET6 (the IPv6 scope id becomes the zone
  // as a number); nullopt for anything else or a short length.
  static std::optional<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len);
  // Fills `out` for this address (IPv6 zones that are numbers become the scope id); returns the
  // length to pass to the system, 0 for an invalid address.
  socklen_t ToSockaddr(sockaddr_storage& out) const;
  // The same with the address written as IPv6 (IPv4 in mapped form), for dual-stack sockets.
  socklen_t ToSockaddr6(sockaddr_storage& out) const;

  Addr addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  std::string String() const;
  void AppendTo(std::string& out) const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.port_ <=> b.port_;
  }
  size_t Hash() const;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  constexpr Prefix() = default;  // invalid
  // Address and length as given (host bits kept, zone dropped); invalid when the address is
  // invalid or bits is outside 0..BitLen.
  Prefix(Addr a, int bits);

  // Parses 10.42.0.7/16, 2001:db8::/32. Zones are refused. Errors read
  // `netip.ParsePrefix("x"): no '/'` and similar.
  static Result<Prefix> Parse(std::string_view s);
  static Prefix MustParse(std::string_view s);

  Addr addr() const { return addr_; }
  // -1 for an invalid prefix.
  int bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The prefix with its host bits cleared.
  Prefix Masked() const;
  // Whether `a` lies in this prefix: same family (an IPv4-mapped address does not match an
  // IPv4 prefix), no zone, and the first bits() bits equal.
  bool Contains(Addr a) const;
  bool Overlaps(const Prefix& o) const;

  std::string String() const;
  void AppendTo(std::string& out) const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.bits_ <=> b.bits_;
  }
  size_t Hash() const;

 private:
  Addr addr_;
  int16_t bits_ = -1;
};

}  // namespace tovek::velmor

template <>
struct std::hash<tovek::velmor::Addr> {
  size_t operator()(const tovek::velmor::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<tovek::velmor::AddrPort> {
  size_t operator()(const tovek::velmor::AddrPort& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<tovek::velmor::Prefix> {
  size_t operator()(const tovek::velmor::Prefix& p) const noexcept { return p.Hash(); }
};

template <>
struct fmt::formatter<tovek::velmor::Addr> : fmt::formatter<std::string_view> {
  auto format(const tovek::velmor::Addr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<tovek::velmor::AddrPort> : fmt::formatter<std::string_view> {
  auto format(const tovek::velmor::AddrPort& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<tovek::velmor::Prefix> : fmt::formatter<std::string_view> {
  auto format(const tovek::velmor::Prefix& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
