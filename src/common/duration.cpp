/*
 * Converts between nanosecond counts and written durations. ParseDuration takes off an optional
 * sign, then consumes one number-and-unit term after another from a shrinking view and adds each
 * to an unsigned total; the sign is applied last. FormatDuration fills a fixed buffer from its
 * end, smallest part first, with fmtInt and fmtFrac handing back the new start index.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

namespace tovek {
namespace {

Error invalid(std::string_view orig) { return Error::New("time: invalid duration " + Quote(orig)); }

// Reads leading digits into x; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so x * 10 plus a digit cannot wrap 64 bits. The ceiling is 2^63,
    // one above the largest int64_t; on failure s is left unadvanced.
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading fraction digits; returns value and scale (10^digits), dropping digits past overflow.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still consumed, so that the unit behind them is found.
    if (overflow) continue;
    if (x > (std::numeric_limits<int64_t>::max() - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > uint64_t(std::numeric_limits<int64_t>::max())) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

struct unit {
  std::string_view name;
  uint64_t ns;
};
// Both UTF-8 spellings of the micro prefix, U+00B5 and U+03BC, are accepted.
constexpr unit kUnits[] = {
    {"ns", 1},           {"us", 1000},           {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
    {"ms", 1000000},     {"s", 1000000000},      {"m", 60000000000ull}, {"h", 3600000000000ull},
};

// Writes v's digits right-aligned into buf ending at w; returns new w.
int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

// Writes the fraction v/10^prec omitting trailing zeros (and the dot when all are zero).
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  // With v = 1500 and prec = 3 the two zeros are skipped, '5' and '.' are written, and rest = 1 is
  // left for fmtInt: "1.5".
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone 0 needs no unit, also when written "+0" or "-0".
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalid(orig);
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t n = s.size();
      leadingFraction(s, f, scale);
      post = n != s.size();
    }
    if (!pre && !post) return invalid(orig);
    // The unit runs up to the next digit or dot: "1m30s" yields "m" first, while "1m-30s" fails
    // with the unknown unit "m-".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t mult = 0;
    for (const auto& k : kUnits) {
      if (k.name == u) mult = k.ns;
    }
    if (mult == 0) return Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    if (v > (uint64_t{1} << 63) / mult) return invalid(orig);
    v *= mult;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 5 * (3.6e12 / 10) = 1.8e12 ns to the 3.6e12 of the
      // whole part.
      v += uint64_t(double(f) * (double(mult) / scale));
      if (v > (uint64_t{1} << 63)) return invalid(orig);
    }
    d += v;
    if (d > (uint64_t{1} << 63)) return invalid(orig);
  }
  if (neg) return Duration(-static_cast<int64_t>(d));
  if (d > (uint64_t{1} << 63) - 1) return invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration dur) {
  char buf[32];
  int w = sizeof buf;
  int64_t d = dur.count();
  // Negating as unsigned stays defined for the most negative count, whose magnitude 2^63 does not
  // fit int64_t.
  uint64_t u = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
  bool neg = d < 0;
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // "µs" is two bytes in UTF-8; the 's' is already written.
      buf[w--] = char(0xB5);
      buf[w] = char(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest = 0;
    w = fmtFrac(buf, w, u, prec, rest);
    w = fmtInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest = 0;
    w = fmtFrac(buf, w, u, 9, rest);
    u = rest;
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // Larger units are written only while something is left, but the smaller ones stay even at
    // zero: 90 s gives "1m30s", 3600 s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - size_t(w));
}

}  // namespace tovek
