/*
 * Decodes and encodes DER elements, each a tag byte, a length and content. Element reads go
 * through takeElement, which moves the input forward only after parseHeader has accepted the
 * header and found the whole content present. Integer reads can still fail after that, so they
 * keep a copy of the reader to restore. When writing, the integer methods prepare minimal content
 * bytes and hand them to Element, which adds the tag and the shortest length.
 */
#include "velmor/wire/der.h"

namespace tovek::velmor::wire::der {

bool Reader::parseHeader(uint8_t& tag, size_t& header, size_t& length) const {
  if (in_.size() < 2) return false;
  tag = in_[0];
  // High tag numbers need more than one tag byte; this format never uses them.
  if ((tag & 0x1F) == 0x1F) return false;
  uint8_t lenByte = in_[1];
  if ((lenByte & 0x80) == 0) {
    header = 2;
    length = lenByte;
  } else {
    size_t lenLen = lenByte & 0x7F;
    // Zero is the indefinite form, which DER forbids.
    if (lenLen == 0 || lenLen > 4) return false;
    if (in_.size() < 2 + lenLen) return false;
    uint32_t len32 = 0;
    for (size_t i = 0; i < lenLen; ++i) len32 = (len32 << 8) | in_[2 + i];
    // The long form is only allowed where the short form cannot hold the length, and without a
    // leading zero byte.
    if (len32 < 128) return false;
    // The top length byte must not be zero: 82 00 85 gives 133 >> 8 == 0 and is refused, while 81
    // 85 encodes the same 133 and passes.
    if ((len32 >> ((lenLen - 1) * 8)) == 0) return false;
    header = 2 + lenLen;
    length = len32;
  }
  // The checks above keep header within the input, so the subtraction cannot wrap.
  if (in_.size() - header < length) return false;
  return true;
}

bool Reader::takeElement(uint8_t& tag, size_t& header, std::span<const uint8_t>& element) {
  size_t length = 0;
  if (!parseHeader(tag, header, length)) return false;
  element = in_.first(header + length);
  in_ = in_.subspan(header + length);
  return true;
}

bool Reader::ReadAny(uint8_t& tag, std::span<const uint8_t>& content) {
  size_t header = 0;
  std::span<const uint8_t> element;
  if (!takeElement(tag, header, element)) return false;
  content = element.subspan(header);
  return true;
}

bool Reader::Read(uint8_t tag, std::span<const uint8_t>& content) {
  uint8_t got = 0;
  return PeekTag(tag) && ReadAny(got, content);
}

bool Reader::ReadElement(uint8_t tag, std::span<const uint8_t>& element) {
  uint8_t got = 0;
  size_t header = 0;
  return PeekTag(tag) && takeElement(got, header, element);
}

// An absent element consumes nothing, and `content` keeps its old value. Once the tag matches, a
// malformed element is a failure, with `present` already true.
bool Reader::ReadOptional(uint8_t tag, std::span<const uint8_t>& content, bool& present) {
  present = PeekTag(tag);
  if (!present) return true;
  return Read(tag, content);
}

bool Reader::ReadBigInteger(uint8_t tag, std::span<const uint8_t>& content) {
  Reader save = *this;
  std::span<const uint8_t> c;
  // Read has already moved past the element when the content check fails, hence the restore.
  if (!Read(tag, c) || !IsMinimalInteger(c)) {
    *this = save;
    return false;
  }
  content = c;
  return true;
}

bool Reader::ReadInt64(uint8_t tag, int64_t& v) {
  Reader save = *this;
  std::span<const uint8_t> c;
  if (!Read(tag, c) || !ParseInt64(c, v)) {
    *this = save;
    return false;
  }
  return true;
}

bool IsMinimalInteger(std::span<const uint8_t> c) {
  if (c.empty()) return false;
  if (c.size() == 1) return true;
  // A leading 0x00 is only needed before a set top bit, a leading 0xFF only before a clear one.
  if (c[0] == 0x00 && (c[1] & 0x80) == 0) return false;
  if (c[0] == 0xFF && (c[1] & 0x80) == 0x80) return false;
  return true;
}

bool ParseInt64(std::span<const uint8_t> c, int64_t& v) {
  if (!IsMinimalInteger(c) || c.size() > 8) return false;
  // Starting from all ones for a negative number sign-extends short content: FF 7F becomes -129,
  // and a lone 80 becomes -128.
  uint64_t u = (c[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : c) u = (u << 8) | b;
  v = static_cast<int64_t>(u);
  return true;
}

std::vector<uint8_t> EncodeInt64(int64_t v) {
  std::vector<uint8_t> out;
  auto u = static_cast<uint64_t>(v);
  int n = 8;
  // Drop leading bytes that only repeat the sign of the next byte.
  while (n > 1) {
    uint8_t top = static_cast<uint8_t>(u >> ((n - 1) * 8));
    uint8_t next = static_cast<uint8_t>(u >> ((n - 2) * 8));
    // 128 stops at 00 80, because dropping the 00 would make it negative; -128 shrinks to the
    // single byte 80.
    if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xFF && (next & 0x80) != 0)) {
      --n;
    } else {
      break;
    }
  }
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(u >> (i * 8)));
  return out;
}

void Writer::Element(uint8_t tag, std::span<const uint8_t> content) {
  out_.push_back(tag);
  size_t len = content.size();
  if (len < 128) {
    out_.push_back(static_cast<uint8_t>(len));
  } else {
    uint8_t buf[8];
    int n = 0;
    // Collects the length bytes lowest first, then writes them reversed: 300 gives 2C 01 here and
    // goes out as 82 01 2C.
    for (size_t l = len; l > 0; l >>= 8) buf[n++] = static_cast<uint8_t>(l);
    out_.push_back(static_cast<uint8_t>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) out_.push_back(buf[i]);
  }
  out_.insert(out_.end(), content.begin(), content.end());
}

void Writer::Int64(uint8_t tag, int64_t v) { Element(tag, EncodeInt64(v)); }

bool Writer::UnsignedInteger(uint8_t tag, std::span<const uint8_t> magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  // Zero, including an empty magnitude, is refused before anything is written.
  if (i == magnitude.size()) return false;
  std::vector<uint8_t> c;
  // A set top bit would read as a negative number, so 80 01 is written as 00 80 01.
  if (magnitude[i] & 0x80) c.push_back(0);
  c.insert(c.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(i), magnitude.end());
  Element(tag, c);
  return true;
}

}  // namespace tovek::velmor::wire::der
