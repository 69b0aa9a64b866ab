// Protocol-buffer wire codec shared by the certificate format and the engine's control messages.
//
// Messages are encoded by hand: a message computes its `Size`, then writes its fields in ascending
// field-number order through a `Writer` into a buffer of exactly that size (no allocation when the
// caller supplies the buffer). Decoding walks the fields with a `Reader`, which produces the error
// texts every decoder of this system reports. Stateless apart from the objects themselves; any
// thread may use its own instances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tovek::velmor::wire {

enum class WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Decoder errors that callers may compare by identity.
extern const Error kErrIntOverflow;     // "proto: integer overflow"
extern const Error kErrInvalidLength;   // "proto: negative length found during unmarshaling"
extern const Error kErrUnexpectedEOF;   // "unexpected EOF"
extern const Error kErrUnexpectedEndOfGroup;  // "proto: unexpected end of group"

// Encoded sizes.
size_t VarintSize(uint64_t v);
size_t TagSize(uint32_t field);
// Size of a varint field (tag + value); the caller decides whether a zero value is written at all.
size_t VarintFieldSize(uint32_t field, uint64_t v);
// Size of a length-delimited field whose payload is `len` bytes.
size_t BytesFieldSize(uint32_t field, size_t len);
// Payload size of a packed run of varints.
size_t PackedVarintsSize(std::span<const uint32_t> values);

// Writes fields into a caller-owned buffer (fixed capacity) or appends to a vector (grows).
// Writing past a fixed buffer's end stores nothing more and sets `Overflowed`.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : fixed_(out) {}
  explicit Writer(std::vector<uint8_t>& out) : vec_(&out) {}

  void Varint(uint64_t v);
  void Tag(uint32_t field, WireType t);
  void VarintField(uint32_t field, uint64_t v);
  void BytesField(uint32_t field, std::span<const uint8_t> b);
  void StringField(uint32_t field, std::string_view s);
  // The header of a length-delimited field whose `len` payload bytes the caller writes next
  // (an embedded message or a packed run).
  void LengthPrefix(uint32_t field, size_t len);
  // One length-delimited field holding every value as a varint (skipped entirely when empty).
  void PackedVarints(uint32_t field, std::span<const uint32_t> values);
  void Raw(std::span<const uint8_t> b);

  // Bytes written so far.
  size_t Written() const { return written_; }
  bool Overflowed() const { return overflow_; }

 private:
  void put(const uint8_t* p, size_t n);

  std::span<uint8_t> fixed_;
  std::vector<uint8_t>* vec_ = nullptr;
  size_t written_ = 0;
  bool overflow_ = false;
};

// One field as read from the input.
struct Field {
  int32_t number = 0;
  WireType type = WireType::kVarint;
};

// Reads the fields of one message. `message` names it in error texts ("VelmorMetaDetails").
// Typical loop:
//   Reader r(in, "VelmorMeta");
//   while (!r.Done()) {
//     Field f; if (auto e = r.Next(f)) return e;
//     switch (f.number) { case 1: if (f.type != WireType::kVarint) return WrongWireType(f, "Type"); ... ;
//                         default: if (auto e = r.Skip(f)) return e; }
//   }
class Reader {
 public:
  Reader(std::span<const uint8_t> in, std::string_view message) : in_(in), message_(message) {}

  bool Done() const { return pos_ >= in_.size(); }
  size_t Position() const { return pos_; }

  // Reads a field key. Fails on a field number of 0 or less ("proto: <message>: illegal tag %d
  // (wire type %d)") and on an end-group key ("proto: <message>: wiretype end group for non-group").
  Error Next(Field& f);
  // A varint of up to ten bytes; bits beyond 64 are dropped, an eleventh byte is an overflow.
  Error Varint(uint64_t& v);
  Error Varint32(uint32_t& v);  // low 32 bits of a varint
  Error Fixed32(uint32_t& v);
  Error Fixed64(uint64_t& v);
  // A length-delimited payload; the span points into the input.
  Error Bytes(std::span<const uint8_t>& out);
  // Values of a repeated varint field that may arrive packed (wire type 2) or one per field
  // (wire type 0); appends the low 32 bits of each. Any other wire type is `WrongWireType`.
  Error RepeatedVarint32(const Field& f, std::string_view fieldName, std::vector<uint32_t>& out);
  // Skips the value of an unknown field whose key was just read by `Next` (groups included).
  Error Skip(const Field& f);

 private:
  Error key(uint64_t& wire);
  Error skipValue(WireType t, int depth);

  std::span<const uint8_t> in_;
  std::string_view message_;
  size_t pos_ = 0;
};

// "proto: wrong wireType = %d for field <name>".
Error WrongWireType(const Field& f, std::string_view fieldName);

}  // namespace tovek::velmor::wire
