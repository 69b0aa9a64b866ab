/*
 * Turns client input into one accepted form or refuses it, and draws names and codes for new
 * rooms. The checks keep no state between calls and report refusal as nullopt or an Error. Names
 * are decoded to code points first, so their limit counts characters and not bytes, and cuts fall
 * between characters. Room names and codes share one unbiased random draw.
 */
#include "coord/validate.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "common/room_code.h"
#include "velmor/cert/encoding.h"

namespace tovek::coord {
namespace {

// Uniform in [0, n) from the system's random source; aborts if that source fails, because a
// guessable room code would be a silent security failure.
uint32_t randomBelow(uint32_t n) {
  // A plain v % n would favour small results, so values at or above a multiple of n are redrawn.
  // With n = 16 the remainder is 15 and limit is 4294967280, which 16 divides. n must not be 0.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      std::fputs("tovek-coord: the system's random source failed\n", stderr);
      std::abort();
    }
    if (v < limit) return v % n;
  }
}

// Unicode white space.
bool isBlank(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at s[i]; 0xFFFFFFFF for an invalid one.
char32_t decodeUTF8(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The high bits of the first byte give the length; a stray continuation byte gives 0. E2 82 AC
  // has length 3 and builds 0x2, 0x82, then 0x20AC.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0xFFFFFFFF;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The smallest value that needs each length. C0 80 decodes to 0, below 0x80, and is refused, so
  // a character has just one accepted encoding.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFFFFFF;
  i += len;
  return cp;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> CanonicalDeviceID(std::string_view id) {
  if (id.size() != 32) return std::nullopt;
  std::string out(id);
  for (char& c : out) {
    if (hexVal(c) < 0) return std::nullopt;
    // Lower case makes both spellings of an ID the same database key.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<velmor::cert::Bytes> ParseDevicePublicKey(std::string_view pem) {
  if (pem.size() > 4096) return Error::New("public key is too long");
  std::string_view rest;
  auto block = velmor::cert::DecodePEM(pem, rest);
  if (!block || block->type != velmor::cert::kX25519PublicKeyBanner) {
    return Errorf("public key must be a {} PEM block", velmor::cert::kX25519PublicKeyBanner);
  }
  if (block->bytes.size() != 32) return Error::New("public key must be 32 bytes");
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) return Error::New("public key has trailing data");
  // DecodePEM skips text before the block; a key must be the whole field.
  size_t start = pem.find("-----BEGIN");
  if (pem.substr(0, start).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return Error::New("public key has leading data");
  }
  return std::move(block->bytes);
}

Result<std::string> CleanName(std::string_view text, size_t maxCodePoints, bool truncate) {
  std::vector<std::pair<size_t, char32_t>> cps;  // start offset, code point
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t cp = decodeUTF8(text, i);
    if (cp == 0xFFFFFFFF) return Error::New("name is not valid UTF-8");
    // Blanks are exempt, so a trailing line feed is trimmed below instead of failing the name.
    if (!isBlank(cp) && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))) {
      return Error::New("name contains control characters");
    }
    cps.emplace_back(at, cp);
  }
  size_t b = 0, e = cps.size();
  while (b < e && isBlank(cps[b].second)) ++b;
  while (e > b && isBlank(cps[e - 1].second)) --e;
  // The limit applies after trimming. A cut can expose a blank, hence the second trim: "ab cd"
  // with a limit of 3 becomes "ab " and then "ab".
  if (e - b > maxCodePoints) {
    if (!truncate) return Errorf("name is longer than {} characters", maxCodePoints);
    e = b + maxCodePoints;
    while (e > b && isBlank(cps[e - 1].second)) --e;
  }
  // An empty or all-blank name is a success with an empty string, which the caller must handle.
  if (b == e) return std::string();
  size_t from = cps[b].first;
  size_t to = e < cps.size() ? cps[e].first : text.size();
  return std::string(text.substr(from, to - from));
}

std::optional<std::string> QueryParam(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    // The key is compared undecoded and the first match decides. A bare "a" without "=" yields an
    // empty string, not nullopt.
    if (pair.substr(0, eq) != key) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%') {
        // Both digits must be present: "%2F" gives 2 * 16 + 15 = 47, a slash, while a final "%2"
        // makes the result nullopt.
        if (i + 2 >= raw.size()) return std::nullopt;
        int h = hexVal(raw[i + 1]), l = hexVal(raw[i + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        out += static_cast<char>(h * 16 + l);
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

std::string FriendlyRoomName() {
  static constexpr std::array<std::string_view, 16> kAdjectives = {
      "Brave", "Calm", "Clever", "Cosy", "Daring", "Eager", "Gentle", "Happy",
      "Jolly", "Lucky", "Mighty", "Quick", "Quiet", "Sunny", "Swift", "Witty"};
  static constexpr std::array<std::string_view, 16> kNouns = {
      "Badger", "Falcon", "Fox", "Heron", "Lynx", "Marten", "Otter", "Owl",
      "Panda", "Puffin", "Raven", "Robin", "Seal", "Tiger", "Walrus", "Wolf"};
  // There are 16 * 16 = 256 names, so rooms can share one; only the code identifies a room.
  return fmt::format("{} {}", kAdjectives[randomBelow(kAdjectives.size())], kNouns[randomBelow(kNouns.size())]);
}

std::string NewRoomCode() {
  std::string code;
  for (int i = 0; i < 8; ++i) {
    // The dash precedes the fifth character. Nothing here checks that the code is free;
    // Store::CreateRoom returns false if it is taken.
    if (i == 4) code += '-';
    code += kRoomCodeAlphabet[randomBelow(static_cast<uint32_t>(kRoomCodeAlphabet.size()))];
  }
  return code;
}

}  // namespace tovek::coord
