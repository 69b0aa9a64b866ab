/*
 * Converts certificates' keys, times and names between bytes and text. DecodePEM walks its input
 * with getLine, which cuts one line at a time off a view without copying, and passes the body
 * between the markers to b64Decode. EncodePEM builds the same layout in the other direction. The
 * hex and JSON helpers stand apart from these, and no mutable state is kept between calls.
 */
#include "velmor/cert/encoding.h"

#include "common/json_escape.h"

#include <ctime>

namespace tovek::velmor::cert {
namespace {

// The leading line break makes a marker count only at the start of a line. The very start of the
// text has no break before it, so DecodePEM also tests for the marker without its first character.
constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The first line of `data` without trailing blanks and the line break; `rest` after the break.
std::string_view getLine(std::string_view data, std::string_view& rest) {
  // i becomes the end of the line's content and j the start of what follows. For "ab \r\ncd", i
  // moves from 4 to 3 and j is 5, giving "ab" and "cd".
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // data is a copy of the caller's view, so a caller may pass one variable as both input and rest.
  rest = data.substr(j);
  return line;
}

// '=' yields -1 like any foreign character, which makes padding in the wrong place fail in
// b64Decode.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks, blanks and tabs are ignored.
std::optional<Bytes> b64Decode(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') s.push_back(c);
  }
  // Empty input passes this check and decodes to zero bytes, not to nullopt.
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only in the last group. "QQ==" has pad 2: both Q are 16, so v is 0x410000 and
    // only the byte 0x41 is written.
    if (last && s[i + 3] == '=') pad = (s[i + 2] == '=') ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int d = b64Value(s[i + k]);
      if (d < 0) return std::nullopt;
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view& restOut) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (size_t at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      restOut = data;
      return std::nullopt;
    }
    // From here rest lies behind the BEGIN marker, so each later continue resumes further on and
    // the loop must end.
    std::string_view typeLine = getLine(rest, rest);
    if (!typeLine.ends_with(kPemEndOfLine)) continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    bool headers = false;
    bool exhausted = false;
    for (;;) {
      if (rest.empty()) {
        exhausted = true;
        break;
      }
      std::string_view next;
      std::string_view line = getLine(rest, next);
      size_t colon = line.find(':');
      // rest stays at the first line without a colon, so that line is still part of the body. A
      // blank line after the headers ends them this way too.
      if (colon == std::string_view::npos) break;
      headers = true;
      rest = next;
    }
    if (exhausted) {
      restOut = data;
      return std::nullopt;
    }

    size_t endIndex, endTrailerIndex;
    // An empty body: getLine has already taken the line break that kPemEnd starts with, so the
    // marker is matched without it.
    if (!headers && rest.starts_with(kPemEnd.substr(1))) {
      endIndex = 0;
      endTrailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = rest.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kPemEnd.size();
    }
    std::string_view endTrailer = rest.substr(endTrailerIndex);
    size_t endTrailerLen = typeLine.size() + kPemEndOfLine.size();
    if (endTrailer.size() < endTrailerLen) continue;
    std::string_view restOfEndLine = endTrailer.substr(endTrailerLen);
    endTrailer = endTrailer.substr(0, endTrailerLen);
    // endTrailer is exactly as long as the type plus five dashes, so the two tests together mean
    // equality: the END type must repeat the BEGIN type.
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kPemEndOfLine)) continue;
    std::string_view ignored;
    if (!getLine(restOfEndLine, ignored).empty()) continue;

    auto body = b64Decode(rest.substr(0, endIndex));
    if (!body) continue;
    PEMBlock b{std::string(typeLine), std::move(*body)};
    // This offset lies on the END line in both cases, either at the marker's last character or
    // just behind it, so getLine drops that line and restOut starts at the next.
    getLine(rest.substr(endIndex + kPemEnd.size() - 1), restOut);
    return b;
  }
}

std::string EncodePEM(std::string_view type, std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(type.size() * 2 + 40 + bytes.size() * 4 / 3 + bytes.size() / 48 + 4);
  out.append("-----BEGIN ").append(type).append("-----\n");
  std::string line;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    // n is how many real bytes the group has. The single byte 0x41 gives the indexes 16 and 16 and
    // then two pads, "QQ==".
    size_t n = std::min<size_t>(3, bytes.size() - i);
    if (n > 1) v |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    line.push_back(kB64[(v >> 18) & 63]);
    line.push_back(kB64[(v >> 12) & 63]);
    line.push_back(n > 1 ? kB64[(v >> 6) & 63] : '=');
    line.push_back(n > 2 ? kB64[v & 63] : '=');
    // Each group adds four characters, so the length hits 64 exactly, after 48 bytes.
    if (line.size() == 64) {
      out.append(line).push_back('\n');
      line.clear();
    }
  }
  // Empty input writes no body line, leaving END directly under BEGIN, a form DecodePEM accepts.
  if (!line.empty()) out.append(line).push_back('\n');
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

std::string HexEncode(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    // Chosen before the test but used only on failure; when both digits are wrong, the first is
    // reported.
    char bad = hi < 0 ? s[i] : s[i + 1];
    if (hi < 0 || lo < 0) {
      auto u = static_cast<unsigned char>(bad);
      return u < 0x80 ? Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, bad)
                      : Errorf("encoding/hex: invalid byte: {:#x}", u);
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2 == 1) {
    // i now indexes the unpaired last character. A bad digit takes precedence over the length:
    // "12g" reports 'g', "123" the odd length.
    if (val(s[i]) < 0) {
      auto u = static_cast<unsigned char>(s[i]);
      return u < 0x80 ? Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, s[i])
                      : Errorf("encoding/hex: invalid byte: {:#x}", u);
    }
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

Result<std::string> FormatTimeJSON(Time t) {
  static const Error kRange = Error::Sentinel("Time.MarshalJSON: year outside of range [0,9999]");
  auto secs = t.time_since_epoch().count();
  // Far outside the four-digit years; also keeps time_t conversion safe.
  if (secs < -62167219200LL - 86400 * 2 || secs > 253402300799LL + 86400 * 2) return kRange;
  time_t tt = static_cast<time_t>(secs);
  struct tm lt {};
  if (localtime_r(&tt, &lt) == nullptr) return kRange;
  int year = lt.tm_year + 1900;
  // The exact check, on the local year. The window above is wider, because the zone offset can
  // carry an instant near either end into another year.
  if (year < 0 || year > 9999) return kRange;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, lt.tm_mon + 1, lt.tm_mday,
                                lt.tm_hour, lt.tm_min, lt.tm_sec);
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken before off is made positive, so that both parts print without one: -12600
    // becomes "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string DumpJSON(const nlohmann::json& v, bool indent) {
  // The replace handler keeps dump from throwing on invalid UTF-8. An indent of -1 selects the
  // compact form.
  std::string raw = indent ? v.dump(1, '\t', false, nlohmann::json::error_handler_t::replace)
                           : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return EscapeJSONForHTML(std::move(raw));
}

nlohmann::json PrefixesJSON(const std::vector<Prefix>& p) {
  // Starting from an array makes an empty list come out as [] and not as null.
  nlohmann::json a = nlohmann::json::array();
  for (const auto& n : p) a.push_back(n.String());
  return a;
}

}  // namespace tovek::velmor::cert
