// Unicode case mapping and classes come from the C library's "C.UTF-8" locale, which glibc builds
// in, so the app needs no locale to be installed; without it only ASCII is mapped.
#include "tovek/text.h"

#include <locale.h>
#include <wctype.h>

#include <array>

namespace tovek::ui {
namespace {

// Created once, on first use, and kept for the life of the process. Null when the locale cannot be
// had, which each caller tests before using its ASCII rule.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t toLower(char32_t c) {
  if (auto loc = utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

char32_t toUpper(char32_t c) {
  if (auto loc = utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
  return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

bool isLetterOrDigit(char32_t c) {
  if (auto loc = utf8Locale()) return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Also what a genuine U+FFFD in the input decodes to, so callers cannot tell that from unreadable
// bytes.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; invalid or truncated input yields U+FFFD for one byte.
char32_t decode(std::string_view s, size_t& i) {
  // Needs `i < s.size()`. Every path moves `i` on by at least one byte, which is what ends the
  // callers' loops.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len = 0;
  char32_t c = 0, min = 0;
  // The lead byte gives the length, its payload bits and the smallest code point that needs this
  // length. E2 82 AC starts with length 3 and c = 2; the two following bytes make it 0x82, then
  // 0x20AC.
  if ((b & 0xE0) == 0xC0) len = 2, c = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) len = 3, c = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) len = 4, c = b & 0x07, min = 0x10000;
  // Length 0 means a stray continuation byte or an impossible lead byte.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  // Rejects overlong forms (C0 AF would give 0x2F, below the minimum 0x80), surrogates and values
  // beyond Unicode.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return c;
}

// The inverse of `decode`, without range checks. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// FNV-1a over the lower-cased UTF-8 bytes, so "Ann" and "ANN" hash alike. The multiplication wraps
// at 32 bits by design; changing any step would give existing names other colors.
uint32_t avatarHash(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (size_t i = 0; i < name.size();) encode(toLower(decode(name, i)), lower);
  uint32_t h = 2166136261u;
  for (unsigned char b : lower) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

size_t avatarColorIndex(std::string_view name) { return avatarHash(name) % 8; }

// Skips punctuation, spaces and unreadable bytes: "_élan" gives "É".
std::string avatarInitial(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char32_t c = decode(name, i);
    if (c != kReplacement && isLetterOrDigit(c)) {
      std::string out;
      encode(toUpper(c), out);
      return out;
    }
  }
  return "?";
}

std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  size_t i = 0;
  char32_t c = decode(text, i);
  if (c == kReplacement) return std::string(text);  // leave bytes we cannot read untouched
  std::string out;
  encode(toUpper(c), out);
  // `i` now stands after the first character, however many bytes it took.
  out.append(text.substr(i));
  return out;
}

std::string trimServerURL(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(kSpace);
  // `e` is the index of the last character kept, hence the + 1. " host/a// " becomes "host/a//"
  // here and "host/a" after the loop; "///" ends up empty.
  text = text.substr(b, e - b + 1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace tovek::ui
