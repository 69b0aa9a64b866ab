/*
 * Reads and writes the protobuf wire format, with size functions that give a field's encoded
 * length before it is written. All writer output passes through put, which appends to a vector or
 * fills a fixed buffer. A reader's caller takes a key with Next, then reads the value with the
 * method that suits its wire type or passes the field to Skip. An empty Error means success; after
 * a failure the position may already have moved into the bad value, as nothing rewinds it.
 */
#include "velmor/wire/protowire.h"

#include <cstring>

namespace tovek::velmor::wire {

const Error kErrIntOverflow = Error::Sentinel("proto: integer overflow");
const Error kErrInvalidLength = Error::Sentinel("proto: negative length found during unmarshaling");
const Error kErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error kErrUnexpectedEndOfGroup = Error::Sentinel("proto: unexpected end of group");

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The wire type fills the low three bits and cannot change the size: field 15 gives at most 127
// and fits one byte, field 16 starts at 128 and needs two.
size_t TagSize(uint32_t field) { return VarintSize(uint64_t{field} << 3); }

size_t VarintFieldSize(uint32_t field, uint64_t v) { return TagSize(field) + VarintSize(v); }

size_t BytesFieldSize(uint32_t field, size_t len) { return TagSize(field) + VarintSize(len) + len; }

size_t PackedVarintsSize(std::span<const uint32_t> values) {
  size_t n = 0;
  for (uint32_t v : values) n += VarintSize(v);
  return n;
}

void Writer::put(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (vec_ != nullptr) {
    vec_->insert(vec_->end(), p, p + n);
  } else {
    // Overflow is sticky: after one piece fails to fit, later smaller ones are dropped too, so the
    // output never has a gap. It may still end in the middle of a field, and written_ counts only
    // stored bytes.
    if (overflow_ || fixed_.size() - written_ < n) {
      overflow_ = true;
      return;
    }
    std::memcpy(fixed_.data() + written_, p, n);
  }
  written_ += n;
}

void Writer::Varint(uint64_t v) {
  // Ten groups of seven bits are enough for 64 bits. The lowest group goes first, with the top bit
  // marking that more follow: 300 becomes AC 02.
  uint8_t buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  put(buf, n);
}

void Writer::Tag(uint32_t field, WireType t) { Varint((uint64_t{field} << 3) | static_cast<uint8_t>(t)); }

void Writer::VarintField(uint32_t field, uint64_t v) {
  Tag(field, WireType::kVarint);
  Varint(v);
}

void Writer::BytesField(uint32_t field, std::span<const uint8_t> b) {
  LengthPrefix(field, b.size());
  put(b.data(), b.size());
}

void Writer::StringField(uint32_t field, std::string_view s) {
  LengthPrefix(field, s.size());
  put(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The caller must follow this with exactly `len` bytes, or a reader will lose the field
// boundaries.
void Writer::LengthPrefix(uint32_t field, size_t len) {
  Tag(field, WireType::kBytes);
  Varint(len);
}

void Writer::PackedVarints(uint32_t field, std::span<const uint32_t> values) {
  if (values.empty()) return;
  // The length comes before the values, so they are measured in a separate pass first. An empty
  // list writes no field at all.
  LengthPrefix(field, PackedVarintsSize(values));
  for (uint32_t v : values) Varint(v);
}

void Writer::Raw(std::span<const uint8_t> b) { put(b.data(), b.size()); }

Error Reader::Varint(uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // The tenth byte is read at shift 63; an eleventh would be at 70, so a tenth byte that still
    // has its continuation bit set ends in overflow.
    if (shift >= 64) return kErrIntOverflow;
    if (pos_ >= in_.size()) return kErrUnexpectedEOF;
    uint8_t b = in_[pos_++];
    v |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return Error();
  }
}

Error Reader::Varint32(uint32_t& v) {
  uint64_t w = 0;
  Error e = Varint(w);
  // Keeps the low 32 bits without reporting larger values, so a ten-byte -1 reads as 0xFFFFFFFF.
  // `v` is assigned even when the read fails.
  v = static_cast<uint32_t>(w);
  return e;
}

Error Reader::Fixed32(uint32_t& v) {
  if (in_.size() - pos_ < 4) return kErrUnexpectedEOF;
  v = 0;
  // The bytes are little-endian, so the loop starts at the last one, which holds the highest bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | in_[pos_ + i];
  pos_ += 4;
  return Error();
}

Error Reader::Fixed64(uint64_t& v) {
  if (in_.size() - pos_ < 8) return kErrUnexpectedEOF;
  v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in_[pos_ + i];
  pos_ += 8;
  return Error();
}

Error Reader::Bytes(std::span<const uint8_t>& out) {
  uint64_t len = 0;
  if (Error e = Varint(len)) return e;
  if (static_cast<int64_t>(len) < 0) return kErrInvalidLength;
  // Comparing with what is left, rather than adding `len` to pos_, cannot overflow. `out` points
  // into the input and copies nothing.
  if (len > in_.size() - pos_) return kErrUnexpectedEOF;
  out = in_.subspan(pos_, len);
  pos_ += len;
  return Error();
}

Error Reader::key(uint64_t& wire) { return Varint(wire); }

Error Reader::Next(Field& f) {
  uint64_t wire = 0;
  if (Error e = key(wire)) return e;
  // A key of 0x12 splits into field 2 and wire type 2. Wire types 6 and 7 pass here and are
  // rejected by Skip.
  f.number = static_cast<int32_t>(wire >> 3);
  auto wt = static_cast<int>(wire & 7);
  f.type = static_cast<WireType>(wt);
  if (f.type == WireType::kEndGroup) {
    return Errorf("proto: {}: wiretype end group for non-group", message_);
  }
  if (f.number <= 0) return Errorf("proto: {}: illegal tag {} (wire type {})", message_, f.number, wt);
  return Error();
}

// Accepts both encodings of a repeated field, one value per key or a packed run. Values are
// appended, so repeated occurrences add up, and those decoded before an error stay in `out`.
Error Reader::RepeatedVarint32(const Field& f, std::string_view fieldName, std::vector<uint32_t>& out) {
  if (f.type == WireType::kVarint) {
    uint32_t v = 0;
    if (Error e = Varint32(v)) return e;
    out.push_back(v);
    return Error();
  }
  if (f.type != WireType::kBytes) return WrongWireType(f, fieldName);
  std::span<const uint8_t> packed;
  if (Error e = Bytes(packed)) return e;
  // A value that runs past the end of the packed run is truncated input, not the next field.
  Reader inner(packed, message_);
  while (!inner.Done()) {
    uint32_t v = 0;
    if (Error e = inner.Varint32(v)) return e;
    out.push_back(v);
  }
  return Error();
}

Error Reader::skipValue(WireType t, int depth) {
  switch (t) {
    case WireType::kVarint: {
      uint64_t v = 0;
      return Varint(v);
    }
    case WireType::kFixed64:
      if (in_.size() - pos_ < 8) return kErrUnexpectedEOF;
      pos_ += 8;
      return Error();
    case WireType::kFixed32:
      if (in_.size() - pos_ < 4) return kErrUnexpectedEOF;
      pos_ += 4;
      return Error();
    case WireType::kBytes: {
      std::span<const uint8_t> b;
      return Bytes(b);
    }
    case WireType::kStartGroup: {
      // Nested groups are skipped iteratively by depth, so hostile nesting cannot exhaust the stack.
      while (depth > 0) {
        uint64_t wire = 0;
        if (Error e = key(wire)) return e;
        auto wt = static_cast<WireType>(wire & 7);
        if (wt == WireType::kStartGroup) {
          // Depth counts the groups still open, starting at 1 for the one whose start key was
          // already read. One nested group takes it from 1 to 2, and the two end keys bring it
          // back to 0.
          ++depth;
        } else if (wt == WireType::kEndGroup) {
          --depth;
        } else if (Error e = skipValue(wt, 0)) {
          return e;
        }
      }
      return Error();
    }
    case WireType::kEndGroup:
      return kErrUnexpectedEndOfGroup;
    default:
      return Errorf("proto: illegal wireType {}", static_cast<int>(t));
  }
}

Error Reader::Skip(const Field& f) { return skipValue(f.type, 1); }

Error WrongWireType(const Field& f, std::string_view fieldName) {
  return Errorf("proto: wrong wireType = {} for field {}", static_cast<int>(f.type), fieldName);
}

}  // namespace tovek::velmor::wire
