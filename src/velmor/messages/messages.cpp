/*
 * Encodes and decodes the overlay's messages in protobuf wire format, and converts their address
 * fields to and from the network address types. Encoding first asks `Size` for the exact length
 * and then lets `writeFields` fill a buffer of that length, so the two must make the same choices
 * about what to leave out. Decoding resets the message and hands the bytes to `merge`, which reads
 * field by field and calls itself through `mergeMessage` for embedded messages. Field numbers
 * appear separately in `Size`, `writeFields` and `merge`, and must be changed together.
 */
#include "velmor/messages/messages.h"

#include <fmt/format.h>

#include "velmor/wire/protowire.h"

namespace tovek::velmor::messages {

using wire::Field;
using wire::Reader;
using wire::WireType;
using wire::Writer;

namespace {

const Error errBufferTooSmall = Error::Sentinel("proto: buffer too small for message");

// Zero takes no space, since an absent number reads back as zero. For field 1, the value 300 needs
// one tag byte and two value bytes, 3 in all, while 0 needs none. `putVarint` has to skip on the
// same condition.
size_t varintField(uint32_t field, uint64_t v) { return v == 0 ? 0 : wire::VarintFieldSize(field, v); }
void putVarint(Writer& w, uint32_t field, uint64_t v) {
  if (v != 0) w.VarintField(field, v);
}

// Unlike a zero number, an empty embedded message still costs two bytes for a low field number,
// the tag and a length of 0. That keeps "present but empty" distinct from "absent".
template <class M>
size_t messageField(uint32_t field, const M& m) {
  return wire::BytesFieldSize(field, m.Size());
}

template <class M>
void putMessage(Writer& w, uint32_t field, const M& m) {
  // The length goes out before the content, so it rests on `Size` matching what `writeFields` then
  // produces. A mismatch would make the reader take the following bytes for the wrong field.
  w.LengthPrefix(field, m.Size());
  m.writeFields(w);
}

// The embedded message of a length-delimited field, merged into `m`.
template <class M>
Error mergeMessage(Reader& r, const Field& f, std::string_view name, M& m) {
  // A known field number with another wire type is an error; only unknown numbers are skipped.
  if (f.type != WireType::kBytes) return wire::WrongWireType(f, name);
  std::span<const uint8_t> b;
  if (auto e = r.Bytes(b)) return e;
  // Merges without a reset, so what an earlier occurrence of the same field set stays unless this
  // one sets it again.
  return m.merge(b);
}

// Each occurrence of a repeated field is parsed into a fresh element, so nothing carries over from
// the one before. An element that fails to parse is not appended.
template <class M>
Error appendMessage(Reader& r, const Field& f, std::string_view name, std::vector<M>& out) {
  M m;
  if (auto e = mergeMessage(r, f, name, m)) return e;
  out.push_back(std::move(m));
  return {};
}

Error readVarint(Reader& r, const Field& f, std::string_view name, uint64_t& v) {
  if (f.type != WireType::kVarint) return wire::WrongWireType(f, name);
  return r.Varint(v);
}

Error readVarint32(Reader& r, const Field& f, std::string_view name, uint32_t& v) {
  if (f.type != WireType::kVarint) return wire::WrongWireType(f, name);
  return r.Varint32(v);
}

// Values without a named enumerator are kept as they are, so the caller has to handle unknown
// types. The step through int32 restores the sign: raw 0xFFFFFFFF becomes -1.
template <class E>
Error readEnum(Reader& r, const Field& f, std::string_view name, E& v) {
  uint32_t raw = 0;
  if (auto e = readVarint32(r, f, name, raw)) return e;
  v = static_cast<E>(static_cast<int32_t>(raw));
  return {};
}

template <class M>
Result<std::vector<uint8_t>> marshal(const M& m) {
  std::vector<uint8_t> out(m.Size());
  auto n = m.MarshalTo(out);
  if (!n) return n.error();
  // Trims to the count actually written, which is normally the full size.
  out.resize(*n);
  return out;
}

// Writes at the front of `out` and returns the length used; bytes past the message's size are left
// alone. With a 9001-byte buffer and a 40-byte message, the writer sees only the first 40 bytes. A
// short buffer is refused before anything is written.
template <class M>
Result<size_t> marshalTo(const M& m, std::span<uint8_t> out) {
  size_t size = m.Size();
  if (out.size() < size) return errBufferTooSmall;
  Writer w(out.first(size));
  m.writeFields(w);
  // Catches a `writeFields` that produces more than `Size` announced.
  if (w.Overflowed()) return errBufferTooSmall;
  return w.Written();
}

// Compact text: "Name:value" pairs separated by blanks, nested messages in angle brackets.
struct textBuilder {
  std::string s;
  template <class T>
  void field(std::string_view name, const T& v) {
    if (!s.empty()) s += ' ';
    fmt::format_to(std::back_inserter(s), "{}:{}", name, v);
  }
  // An empty inner text still prints, as "Name:<>", so a present but empty message shows up in
  // logs.
  void nested(std::string_view name, const std::string& inner) {
    if (!s.empty()) s += ' ';
    fmt::format_to(std::back_inserter(s), "{}:<{}>", name, inner);
  }
};

// The position in the list is the enum's number, so names must stay in numeric order without gaps.
// Negative numbers and those past the end print as digits: with the eleven names of
// `MetaTypeName`, 10 gives "HostUpdateNotificationAck" and 11 gives "11".
std::string enumName(int32_t v, std::initializer_list<const char*> names) {
  if (v >= 0 && static_cast<size_t>(v) < names.size()) return names.begin()[v];
  return std::to_string(v);
}

// Getters that return a reference hand these out for absent messages. They live as long as the
// program, so such a reference does not dangle.
const Addr kEmptyAddr{};
const VelmorMetaDetails kEmptyDetails{};

}  // namespace

std::string MetaTypeName(VelmorMeta::MessageType t) {
  return enumName(t, {"None", "HostQuery", "HostQueryReply", "HostUpdateNotification", "HostMovedNotification",
                      "HostPunchNotification", "HostWhoami", "HostWhoamiReply", "PathCheck", "PathCheckReply",
                      "HostUpdateNotificationAck"});
}
std::string PingTypeName(VelmorPing::MessageType t) { return enumName(t, {"Ping", "Reply"}); }
std::string ControlTypeName(VelmorControl::MessageType t) {
  return enumName(t, {"None", "CreateRelayRequest", "CreateRelayResponse"});
}

// --- Addr -------------------------------------------------------------------------------------

size_t Addr::Size() const { return varintField(1, Hi) + varintField(2, Lo); }
void Addr::writeFields(Writer& w) const {
  putVarint(w, 1, Hi);
  putVarint(w, 2, Lo);
}
// Runs until the input is used up or a field fails. Fields read before a failure keep their new
// values, so the message must not be used after an error. When a number occurs twice the last one
// wins, and unknown fields are skipped so that newer senders can add some.
Error Addr::merge(std::span<const uint8_t> in) {
  Reader r(in, "Addr");
  while (!r.Done()) {
    Field f;
    if (auto e = r.Next(f)) return e;
    Error e;
    switch (f.number) {
      case 1: e = readVarint(r, f, "Hi", Hi); break;
      case 2: e = readVarint(r, f, "Lo", Lo); break;
      default: e = r.Skip(f);
    }
    if (e) return e;
  }
  return {};
}
std::string Addr::String() const {
  textBuilder t;
  if (Hi) t.field("Hi", Hi);
  if (Lo) t.field("Lo", Lo);
  return t.s;
}

// --- V4AddrPort -------------------------------------------------------------------------------

size_t V4AddrPort::Size() const { return varintField(1, Addr) + varintField(2, Port); }
// Both numbers are left out when zero, so port 0 and a missing port look the same to the receiver.
void V4AddrPort::writeFields(Writer& w) const {
  putVarint(w, 1, Addr);
  putVarint(w, 2, Port);
}
Error V4AddrPort::merge(std::span<const uint8_t> in) {
  Reader r(in, "V4AddrPort");
  while (!r.Done()) {
    Field f;
    if (auto e = r.Next(f)) return e;
    Error e;
    switch (f.number) {
      case 1: e = readVarint32(r, f, "Addr", Addr); break;
      case 2: e = readVarint32(r, f, "Port", Port); break;
      default: e = r.Skip(f);
    }
    if (e) return e;
  }
  return {};
}
std::string V4AddrPort::String() const {
  textBuilder t;
  if (Addr) t.field("Addr", Addr);
  if (Port) t.field("Port", Port);
  return t.s;
}

// --- V6AddrPort -------------------------------------------------------------------------------

size_t V6AddrPort::Size() const { return varintField(1, Hi) + varintField(2, Lo) + varintField(3, Port); }
// Each half of the address is dropped on its own when zero. For ::1 with port 4242 only `Lo` and
// `Port` are written: two bytes for the first, three for the second, 5 in all.
void V6AddrPort::writeFields(Writer& w) const {
  putVarint(w, 1, Hi);
  putVarint(w, 2, Lo);
  putVarint(w, 3, Port);
}
Error V6AddrPort::merge(std::span<const uint8_t> in) {
  Reader r(in, "V6AddrPort");
  while (!r.Done()) {
    Field f;
    if (auto e = r.Next(f)) return e;
    Error e;
    switch (f.number) {
      case 1: e = readVarint(r, f, "Hi", Hi); break;
      case 2: e = readVarint(r, f, "Lo", Lo); break;
      case 3: e = readVarint32(r, f, "Port", Port); break;
      default: e = r.Skip(f);
    }
    if (e) return e;
  }
  return {};
}
std::string V6AddrPort::String() const {
  textBuilder t;
  if (Hi) t.field("Hi", Hi);
  if (Lo) t.field("Lo", Lo);
  if (Port) t.field("Port", Port);
  return t.s;
}

// --- VelmorMetaDetails ------------------------------------------------------------------------

const Addr& VelmorMetaDetails::GetVpnAddr() const { return VpnAddr ? *VpnAddr : kEmptyAddr; }

// Follows `writeFields` term by term. Repeated messages are counted one by one, each with its own
// tag and length, whereas the old relay list shares a single tag and length.
size_t VelmorMetaDetails::Size() const {
  size_t n = varintField(1, OldVpnAddr);
  for (const auto& v : V4AddrPorts) n += messageField(2, v);
  n += varintField(3, counter);
  for (const auto& v : V6AddrPorts) n += messageField(4, v);
  // An empty list adds nothing, not even a tag. For the values 1 and 300 the payload is 1 + 2
  // bytes, and the tag and length bring the field to 5.
  if (!OldRelayVpnAddrs.empty()) n += wire::BytesFieldSize(5, wire::PackedVarintsSize(OldRelayVpnAddrs));
  if (VpnAddr) n += messageField(6, *VpnAddr);
  for (const auto& v : RelayVpnAddrs) n += messageField(7, v);
  return n;
}
void VelmorMetaDetails::writeFields(Writer& w) const {
  putVarint(w, 1, OldVpnAddr);
  for (const auto& v : V4AddrPorts) putMessage(w, 2, v);
  putVarint(w, 3, counter);
  for (const auto& v : V6AddrPorts) putMessage(w, 4, v);
  w.PackedVarints(5, OldRelayVpnAddrs);
  if (VpnAddr) putMessage(w, 6, *VpnAddr);
  for (const auto& v : RelayVpnAddrs) putMessage(w, 7, v);
}
// Repeated fields add to what the vectors already hold, so starting from an empty message depends
// on `Unmarshal` resetting it first.
Error VelmorMetaDetails::merge(std::span<const uint8_t> in) {
  Reader r(in, "VelmorMetaDetails");
  while (!r.Done()) {
    Field f;
    if (auto e = r.Next(f)) return e;
    Error e;
    switch (f.number) {
      case 1: e = readVarint32(r, f, "OldVpnAddr", OldVpnAddr); break;
      case 2: e = appendMessage(r, f, "V4AddrPorts", V4AddrPorts); break;
      case 3: e = readVarint32(r, f, "Counter", counter); break;
      case 4: e = appendMessage(r, f, "V6AddrPorts", V6AddrPorts); break;
      case 5: e = r.RepeatedVarint32(f, "OldRelayVpnAddrs", OldRelayVpnAddrs); break;
      case 6:
        // Created only when missing, so a second occurrence merges into the first. If one carries
        // only `Hi` and the next only `Lo`, the result has both.
        if (!VpnAddr) VpnAddr.emplace();
        e = mergeMessage(r, f, "VpnAddr", *VpnAddr);
        break;
      case 7: e = appendMessage(r, f, "RelayVpnAddrs", RelayVpnAddrs); break;
      default: e = r.Skip(f);
    }
    if (e) return e;
  }
  return {};
}
std::string VelmorMetaDetails::String() const {
  textBuilder t;
  if (OldVpnAddr) t.field("OldVpnAddr", OldVpnAddr);
  for (const auto& v : V4AddrPorts) t.nested("V4AddrPorts", v.String());
  if (counter) t.field("counter", counter);
  for (const auto& v : V6AddrPorts) t.nested("V6AddrPorts", v.String());
  // Elements of a repeated field are printed even when zero, unlike single numbers, so the text
  // shows how many entries there are.
  for (uint32_t v : OldRelayVpnAddrs) t.field("OldRelayVpnAddrs", v);
  if (VpnAddr) t.nested("VpnAddr", VpnAddr->String());
  for (const auto& v : RelayVpnAddrs) t.nested("RelayVpnAddrs", v.String());
  return t.s;
}

// The old 32-bit field wins when both forms are set, and its presence is judged by being nonzero,
// as zero is never sent. With neither form the result still carries version 1 beside an invalid
// address, so callers must look at the error before using the rest.
VpnAddrAndVersion VelmorMetaDetails::GetVpnAddrAndVersion() const {
  static const Error errMalformed = Error::Sentinel("invalid packet, malformed detailsVpnAddr");
  if (OldVpnAddr != 0) return {velmor::Addr::FromV4Uint32(OldVpnAddr), 1, {}};
  if (VpnAddr) return {protoAddrToNetAddr(*VpnAddr), 2, {}};
  return {velmor::Addr(), 1, errMalformed};
}

// Relays in the old form come first, then those in the new form, each in message order. Duplicates
// are kept, so a relay listed in both forms appears twice.
std::vector<velmor::Addr> VelmorMetaDetails::GetRelays() const {
  std::vector<velmor::Addr> out;
  out.reserve(OldRelayVpnAddrs.size() + RelayVpnAddrs.size());
  for (uint32_t v : OldRelayVpnAddrs) out.push_back(velmor::Addr::FromV4Uint32(v));
  for (const auto& a : RelayVpnAddrs) out.push_back(protoAddrToNetAddr(a));
  return out;
}

// --- VelmorMeta -------------------------------------------------------------------------------

const VelmorMetaDetails& VelmorMeta::GetDetails() const { return Details ? *Details : kEmptyDetails; }

size_t VelmorMeta::Size() const {
  // Widened through int64 first, exactly as in `writeFields`, so that a negative type is counted
  // with its sign extension: -1 takes ten value bytes and one tag byte. `Details` counts whenever
  // it is set, even if all its fields are zero.
  return varintField(1, static_cast<uint64_t>(static_cast<int64_t>(Type))) +
         (Details ? messageField(2, *Details) : 0);
}
void VelmorMeta::writeFields(Writer& w) const {
  // Enums are int32: a negative value is sign-extended to ten bytes, as protobuf does.
  putVarint(w, 1, static_cast<uint64_t>(static_cast<int64_t>(Type)));
  if (Details) putMessage(w, 2, *Details);
}
// `Type` may end up as a number without a name, and `Details` may stay unset, in which case
// `GetDetails` returns the shared empty value.
Error VelmorMeta::merge(std::span<const uint8_t> in) {
  Reader r(in, "VelmorMeta");
  while (!r.Done()) {
    Field f;
    if (auto e = r.Next(f)) return e;
    Error e;
    switch (f.number) {
      case 1: e = readEnum(r, f, "Type", Type); break;
      case 2:
        // An existing `Details` is kept and added to; replacing it would lose the fields and list
        // entries of an earlier occurrence.
        if (!Details) Details.emplace();
        e = mergeMessage(r, f, "Details", *Details);
        break;
      default: e = r.Skip(f);
    }
    if (e) return e;
  }
  return {};
}
std::string VelmorMeta::String() const {
  textBuilder t;
  if (Type) t.field("Type", MetaTypeName(Type));
  if (Details) t.nested("Details", Details->String());
  return t.s;
}

// --- VelmorPing -------------------------------------------------------------------------------

size_t VelmorPing::Size() const {
  return varintField(1, static_cast<uint64_t>(static_cast<int64_t>(Type))) + varintField(2, Time);
}
void VelmorPing::writeFields(Writer& w) const {
  putVarint(w, 1, static_cast<uint64_t>(static_cast<int64_t>(Type)));
  putVarint(w, 2, Time);
}
Error VelmorPing::merge(std::span<const uint8_t> in) {
  Reader r(in, "VelmorPing");
  while (!r.Done()) {
    Field f;
    if (auto e = r.Next(f)) return e;
    Error e;
    switch (f.number) {
      case 1: e = readEnum(r, f, "Type", Type); break;
      case 2: e = readVarint(r, f, "Time", Time); break;
      default: e = r.Skip(f);
    }
    if (e) return e;
  }
  return {};
}
std::string VelmorPing::String() const {
  textBuilder t;
  if (Type) t.field("Type", PingTypeName(Type));
  if (Time) t.field("Time", Time);
  return t.s;
}

// --- VelmorControl ----------------------------------------------------------------------------

const Addr& VelmorControl::GetRelayToAddr() const { return RelayToAddr ? *RelayToAddr : kEmptyAddr; }
// An absent address and a present but zero one look alike through these getters; code that must
// tell them apart has to test the optional itself.
const Addr& VelmorControl::GetRelayFromAddr() const { return RelayFromAddr ? *RelayFromAddr : kEmptyAddr; }

// The old 32-bit relay addresses and the message forms are counted independently, so a message may
// carry either or both.
size_t VelmorControl::Size() const {
  return varintField(1, static_cast<uint64_t>(static_cast<int64_t>(Type))) + varintField(2, InitiatorRelayIndex) +
         varintField(3, ResponderRelayIndex) + varintField(4, OldRelayToAddr) + varintField(5, OldRelayFromAddr) +
         (RelayToAddr ? messageField(6, *RelayToAddr) : 0) + (RelayFromAddr ? messageField(7, *RelayFromAddr) : 0);
}
void VelmorControl::writeFields(Writer& w) const {
  putVarint(w, 1, static_cast<uint64_t>(static_cast<int64_t>(Type)));
  putVarint(w, 2, InitiatorRelayIndex);
  putVarint(w, 3, ResponderRelayIndex);
  putVarint(w, 4, OldRelayToAddr);
  putVarint(w, 5, OldRelayFromAddr);
  if (RelayToAddr) putMessage(w, 6, *RelayToAddr);
  if (RelayFromAddr) putMessage(w, 7, *RelayFromAddr);
}
// Nothing checks here that the indexes or addresses a given type needs are present; missing ones
// stay at zero or unset, and the caller has to verify them.
Error VelmorControl::merge(std::span<const uint8_t> in) {
  Reader r(in, "VelmorControl");
  while (!r.Done()) {
    Field f;
    if (auto e = r.Next(f)) return e;
    Error e;
    switch (f.number) {
      case 1: e = readEnum(r, f, "Type", Type); break;
      case 2: e = readVarint32(r, f, "InitiatorRelayIndex", InitiatorRelayIndex); break;
      case 3: e = readVarint32(r, f, "ResponderRelayIndex", ResponderRelayIndex); break;
      case 4: e = readVarint32(r, f, "OldRelayToAddr", OldRelayToAddr); break;
      case 5: e = readVarint32(r, f, "OldRelayFromAddr", OldRelayFromAddr); break;
      case 6:
        if (!RelayToAddr) RelayToAddr.emplace();
        e = mergeMessage(r, f, "RelayToAddr", *RelayToAddr);
        break;
      case 7:
        // As with `RelayToAddr`, a repeated occurrence adds to the address already read.
        if (!RelayFromAddr) RelayFromAddr.emplace();
        e = mergeMessage(r, f, "RelayFromAddr", *RelayFromAddr);
        break;
      default: e = r.Skip(f);
    }
    if (e) return e;
  }
  return {};
}
std::string VelmorControl::String() const {
  textBuilder t;
  if (Type) t.field("Type", ControlTypeName(Type));
  if (InitiatorRelayIndex) t.field("InitiatorRelayIndex", InitiatorRelayIndex);
  if (ResponderRelayIndex) t.field("ResponderRelayIndex", ResponderRelayIndex);
  if (OldRelayToAddr) t.field("OldRelayToAddr", OldRelayToAddr);
  if (OldRelayFromAddr) t.field("OldRelayFromAddr", OldRelayFromAddr);
  if (RelayToAddr) t.nested("RelayToAddr", RelayToAddr->String());
  if (RelayFromAddr) t.nested("RelayFromAddr", RelayFromAddr->String());
  return t.s;
}

// --- Common entry points ----------------------------------------------------------------------

#define VELMOR_MESSAGE_COMMON(M)                                                                  \
  Result<std::vector<uint8_t>> M::Marshal() const { return marshal(*this); }                     \
  Result<size_t> M::MarshalTo(std::span<uint8_t> out) const { return marshalTo(*this, out); }    \
  Result<size_t> M::MarshalToSizedBuffer(std::span<uint8_t> out) const {                         \
    return marshalTo(*this, out);                                                                \
  }                                                                                              \
  Error M::Unmarshal(std::span<const uint8_t> in) {                                              \
    Reset();                                                                                     \
    return merge(in);                                                                            \
  }

// In each expansion, `Unmarshal` resets and then merges, so no old values survive, but a failed
// parse leaves a partly filled message behind. Embedded messages go through `merge` directly
// because a reset there would discard earlier occurrences. `MarshalToSizedBuffer` behaves just
// like `MarshalTo`: the message starts at the front of the buffer, not at its end.
VELMOR_MESSAGE_COMMON(Addr)
VELMOR_MESSAGE_COMMON(V4AddrPort)
VELMOR_MESSAGE_COMMON(V6AddrPort)
VELMOR_MESSAGE_COMMON(VelmorMetaDetails)
VELMOR_MESSAGE_COMMON(VelmorMeta)
VELMOR_MESSAGE_COMMON(VelmorPing)
VELMOR_MESSAGE_COMMON(VelmorControl)

#undef VELMOR_MESSAGE_COMMON

// --- Conversions ------------------------------------------------------------------------------

velmor::Addr protoAddrToNetAddr(const Addr& a) { return velmor::Addr::FromHiLo(a.Hi, a.Lo).Unmap(); }

// The port travels as a 32-bit number and only its low 16 bits are kept, so 65537 would become 1.
AddrPort protoV4AddrPortToNetAddrPort(const V4AddrPort& ap) {
  return AddrPort(velmor::Addr::FromV4Uint32(ap.Addr), static_cast<uint16_t>(ap.Port));
}

AddrPort protoV6AddrPortToNetAddrPort(const V6AddrPort& ap) {
  return AddrPort(velmor::Addr::FromHiLo(ap.Hi, ap.Lo).Unmap(), static_cast<uint16_t>(ap.Port));
}

// Copies the two halves as they are; `protoAddrToNetAddr` is the way back and unmaps the result.
Addr netAddrToProtoAddr(const velmor::Addr& a) { return Addr{a.Hi(), a.Lo()}; }

// The address family is not checked, so the caller picks this form or the V6 one by the kind of
// address it holds.
V4AddrPort netAddrToProtoV4AddrPort(const velmor::Addr& a, uint16_t port) { return V4AddrPort{a.V4Uint32(), port}; }

V6AddrPort netAddrToProtoV6AddrPort(const velmor::Addr& a, uint16_t port) {
  return V6AddrPort{a.Hi(), a.Lo(), port};
}

std::optional<velmor::Addr> findNetworkUnion(std::span<const Prefix> prefixes, std::span<const velmor::Addr> addrs) {
  for (const auto& p : prefixes) {
    for (const auto& a : addrs) {
      if (p.Contains(a)) return a;
    }
  }
  return std::nullopt;
}

}  // namespace tovek::velmor::messages
