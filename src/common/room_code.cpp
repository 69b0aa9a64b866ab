#include "common/room_code.h"

#include <cstdint>
#include <optional>

namespace tovek {
namespace {

// Decodes one UTF-8 code point at `s[i]` and advances `i`; nullopt for a malformed sequence.
std::optional<char32_t> nextCodePoint(std::string_view s, size_t& i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t n;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += n;
  return cp;
}

// Unicode simple upper-case mapping, restricted to what a room code can use: every code point
// whose upper case is ASCII is mapped; any other non-ASCII code point is returned unchanged,
// which is equally outside the alphabet. Only two non-ASCII letters upper-case into ASCII:
// U+017F LATIN SMALL LETTER LONG S (to "S") and U+0131 LATIN SMALL LETTER DOTLESS I (to "I").
// Letters whose upper case is several characters ("ß", the "ﬀ" ligatures) have no simple mapping.
char32_t toUpper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if (c == 0x017F) return 'S';
  if (c == 0x0131) return 'I';
  return c;
}

}  // namespace

std::string NormalizeRoomCode(std::string_view text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    auto cp = nextCodePoint(text, i);
    if (!cp) return "";
    char32_t up = toUpper(*cp);
    if (up == '-' || up == ' ') continue;
    if (up >= 0x80 || kRoomCodeAlphabet.find(static_cast<char>(up)) == std::string_view::npos) {
      return "";
    }
    kept.push_back(static_cast<char>(up));
    if (kept.size() > 8) return "";
  }
  if (kept.size() != 8) return "";
  return kept.substr(0, 4) + "-" + kept.substr(4);
}

std::string RoomGroup(std::string_view code) { return "room-" + std::string(code); }

}  // namespace tovek
