/*
 * Builds the immutable nodes behind an Error handle and walks them. A node holds its finished
 * text, and a wrapping node also its cause, so Unwrap steps down a chain that Is searches. Quote
 * renders arbitrary bytes as a quoted string for messages, relying on utf8Len to tell valid UTF-8
 * from stray bytes.
 */
#include "common/error.h"

#include <cstdint>

namespace tovek {
namespace {

class simpleError final : public ErrorBase {
 public:
  explicit simpleError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class wrapError final : public ErrorBase {
 public:
  wrapError(std::string m, Error cause) : msg_(std::move(m)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string msg_;
  Error cause_;
};

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  if (b < 0x80) { cp = b; return 1; }
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by sequence length: a code point below its minimum was encoded too long, as C0 80 for
  // U+0000, and is refused like surrogates and values above U+10FFFF.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Nil by default, which ends the chain at a node without a cause.
Error ErrorBase::Unwrap() const { return Error(); }

Error Error::New(std::string message) { return Error(std::make_shared<const simpleError>(std::move(message))); }

// Each call makes a new identity, even for equal text, so call it once per sentinel and keep the
// result.
Error Error::Sentinel(std::string_view message) {
  // Never freed: sentinels are compared by identity for the program's whole life, and the empty
  // owner of the aliasing pointer below means no copy ever counts references.
  const auto* immortal = new simpleError(std::string(message));
  return Error(std::shared_ptr<const ErrorBase>(std::shared_ptr<const ErrorBase>(), immortal));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // A nil cause stays nil, so a result can be wrapped without testing it first.
  if (!cause) return Error();
  std::string m;
  m.reserve(context.size() + 2 + 32);
  m.append(context).append(": ").append(cause.Message());
  return Error(std::make_shared<const wrapError>(std::move(m), cause));
}

// Takes the message as it stands: the cause's text is not appended, yet Is still finds the cause.
Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const wrapError>(std::move(message), std::move(cause)));
}

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

bool Error::Is(const Error& target) const {
  // A nil target matches only a nil error.
  if (!target) return !impl_;
  // The drop path compares a returned sentinel with itself: answer that without walking (and
  // without copying) the chain.
  if (impl_ == target.impl_) return true;
  for (Error e = Unwrap(); e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Advances by one byte only, so decoding resumes at the next possible sequence; a lone FF
      // byte comes out as \xff.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp >= 0x80 && cp < 0xA0) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace tovek
