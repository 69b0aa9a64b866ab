// Strict ASN.1 DER reader and writer for the certificate formats and ECDSA signatures.
//
// The reader accepts DER only: one-byte tags (no high tag numbers), definite lengths in their
// minimal form (at most four length bytes), and minimal INTEGER encodings. Every read either
// succeeds and advances, or fails and leaves the reader where it was. Callers turn a failure into
// their own error text. No allocation while reading; spans point into the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovek::velmor::wire::der {

inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagUTF8String = 0x0C;
inline constexpr uint8_t kTagSequence = 0x30;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  bool Empty() const { return in_.empty(); }
  std::span<const uint8_t> Remaining() const { return in_; }
  // True when the next element's tag byte is `tag`.
  bool PeekTag(uint8_t tag) const { return !in_.empty() && in_[0] == tag; }

  // The next element must carry `tag`; `content` gets its content.
  bool Read(uint8_t tag, std::span<const uint8_t>& content);
  // As `Read`, but `element` gets the whole element including tag and length.
  bool ReadElement(uint8_t tag, std::span<const uint8_t>& element);
  // Reads the element when the next tag is `tag`; otherwise sets `present` false and succeeds.
  bool ReadOptional(uint8_t tag, std::span<const uint8_t>& content, bool& present);
  // Any element: its tag and content.
  bool ReadAny(uint8_t& tag, std::span<const uint8_t>& content);
  // An element with `tag` whose content is a minimal two's complement integer fitting 64 bits.
  bool ReadInt64(uint8_t tag, int64_t& v);
  // An element with `tag` whose content is a minimal two's complement integer of any size; the
  // content bytes are returned as they are.
  bool ReadBigInteger(uint8_t tag, std::span<const uint8_t>& content);

 private:
  // Parses the header at the front; on success `header` and `length` describe the element.
  bool parseHeader(uint8_t& tag, size_t& header, size_t& length) const;
  // Consumes the next element whole; `header` is the length of its tag and length bytes.
  bool takeElement(uint8_t& tag, size_t& header, std::span<const uint8_t>& element);

  std::span<const uint8_t> in_;
};

// Integer content checks shared by reader and callers.
bool IsMinimalInteger(std::span<const uint8_t> content);
bool ParseInt64(std::span<const uint8_t> content, int64_t& v);

// Builds DER. Constructed elements are filled by a callback with a nested writer.
class Writer {
 public:
  void Element(uint8_t tag, std::span<const uint8_t> content);
  void Int64(uint8_t tag, int64_t v);
  // Writes `magnitude` (big-endian, unsigned, leading zeros allowed) as a minimal positive
  // INTEGER content under `tag`. Returns false for a zero value.
  bool UnsignedInteger(uint8_t tag, std::span<const uint8_t> magnitude);
  template <class Fill>
  void Constructed(uint8_t tag, Fill&& fill) {
    Writer inner;
    fill(inner);
    Element(tag, inner.out_);
  }
  void Raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  const std::vector<uint8_t>& Bytes() const& { return out_; }
  std::vector<uint8_t> Bytes() && { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Minimal two's complement big-endian bytes of `v` (at least one byte).
std::vector<uint8_t> EncodeInt64(int64_t v);

}  // namespace tovek::velmor::wire::der
