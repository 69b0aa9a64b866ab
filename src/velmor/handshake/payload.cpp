/*
 * Encodes and decodes the handshake payload in protobuf wire format, as one Details message nested
 * in field 1. Writing leaves out empty and zero fields and reading leaves absent ones at their
 * defaults, so zero and absent look the same to the receiver. Unknown fields are skipped, while a
 * known field with the wrong wire type ends the decoding.
 */
#include "velmor/handshake/payload.h"

#include "velmor/wire/protowire.h"

namespace tovek::velmor::handshake {

const Error ErrInvalidHandshakeMessage = Error::Sentinel("invalid handshake message");
const Error ErrInvalidHandshakeDetails = Error::Sentinel("invalid handshake details");

using wire::WireType;

namespace {

// Must count the same fields under the same conditions as MarshalPayload, because the length goes
// out before the content. With just InitiatorIndex 300 it is 3: one tag byte and two varint bytes.
size_t detailsSize(const Details& d) {
  size_t n = 0;
  if (!d.Cert.empty()) n += wire::BytesFieldSize(1, d.Cert.size());
  if (d.InitiatorIndex) n += wire::VarintFieldSize(2, d.InitiatorIndex);
  if (d.ResponderIndex) n += wire::VarintFieldSize(3, d.ResponderIndex);
  if (d.Time) n += wire::VarintFieldSize(5, d.Time);
  if (d.CertVersion) n += wire::VarintFieldSize(8, d.CertVersion);
  return n;
}

Error mergeDetails(std::span<const uint8_t> in, Details& d) {
  wire::Reader r(in, "HandshakeDetails");
  auto u32 = [&](uint32_t& dst) -> bool {
    uint64_t v = 0;
    // Larger values are refused, not cut: 4294967296 would otherwise become index 0.
    if (r.Varint(v) || v > 0xFFFFFFFFu) return false;
    dst = static_cast<uint32_t>(v);
    return true;
  };
  while (!r.Done()) {
    wire::Field f;
    if (r.Next(f)) return ErrInvalidHandshakeDetails;
    bool ok = true;
    switch (f.number) {
      case 1: {
        std::span<const uint8_t> b;
        ok = f.type == WireType::kBytes && !r.Bytes(b);
        // Copied, since b views the input buffer. A repeated field replaces the earlier value.
        if (ok) d.Cert.assign(b.begin(), b.end());
        break;
      }
      case 2: ok = f.type == WireType::kVarint && u32(d.InitiatorIndex); break;
      case 3: ok = f.type == WireType::kVarint && u32(d.ResponderIndex); break;
      case 5: ok = f.type == WireType::kVarint && !r.Varint(d.Time); break;
      case 8: ok = f.type == WireType::kVarint && u32(d.CertVersion); break;
      default: ok = !r.Skip(f);
    }
    if (!ok) return ErrInvalidHandshakeDetails;
  }
  return {};
}

}  // namespace

void MarshalPayload(const Details& d, std::vector<uint8_t>& out) {
  wire::Writer w(out);
  w.LengthPrefix(1, detailsSize(d));
  if (!d.Cert.empty()) w.BytesField(1, d.Cert);
  if (d.InitiatorIndex) w.VarintField(2, d.InitiatorIndex);
  if (d.ResponderIndex) w.VarintField(3, d.ResponderIndex);
  if (d.Time) w.VarintField(5, d.Time);
  if (d.CertVersion) w.VarintField(8, d.CertVersion);
}

tovek::Result<Details> UnmarshalPayload(std::span<const uint8_t> in) {
  Details d;
  wire::Reader r(in, "HandshakePayload");
  while (!r.Done()) {
    wire::Field f;
    if (r.Next(f)) return ErrInvalidHandshakeMessage;
    if (f.number == 1) {
      std::span<const uint8_t> b;
      if (f.type != WireType::kBytes || r.Bytes(b)) return ErrInvalidHandshakeMessage;
      // A repeated field 1 merges into the same Details, with later values winning.
      if (auto err = mergeDetails(b, d)) return err;
    } else if (r.Skip(f)) {
      return ErrInvalidHandshakeMessage;
    }
  }
  return d;
}

}  // namespace tovek::velmor::handshake
