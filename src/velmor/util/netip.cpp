/*
 * Parses, classifies, masks, orders, hashes and prints IP addresses, and converts them to and from
 * socket addresses. Address bytes live in one 16-byte array in which IPv4 sits behind the mapped
 * prefix, so IPv4 code works from byte offset 12 while a family tag tells the two apart. Text goes
 * through Addr::Parse, which picks the IPv4 or IPv6 parser; AddrPort::Parse and Prefix::Parse
 * split off the port or length and hand it the rest. Printing runs the other way through the
 * AppendTo methods, which the String methods wrap. The shared mutable state is a mutex-guarded
 * zone table that turns zone text into a small id stored in the address.
 */
#include "velmor/util/netip.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tovek::velmor {
namespace {

// Zones appear only in addresses parsed from configuration or read from interfaces, so a
// process-wide table that never shrinks stays tiny; interning keeps Addr trivially copyable.
struct zoneTable {
  std::mutex mu;
  // The strings are held by pointer so that they stay put when the vector grows; short strings
  // keep their characters inside the object, and moving them would leave the views in ids
  // dangling.
  std::vector<std::unique_ptr<std::string>> names;  // guarded by mu; id n is names[n-1]
  std::unordered_map<std::string_view, uint32_t> ids;  // guarded by mu; views into names
};

zoneTable& zones() {
  static zoneTable* t = new zoneTable();  // never destroyed: addresses may outlive statics
  return *t;
}

// Equal text gets the same id, so comparing ids is enough to test zones for equality. Id 0 is
// reserved for "no zone" and is returned without taking the lock.
uint32_t internZone(std::string_view z) {
  if (z.empty()) return 0;
  auto& t = zones();
  std::lock_guard lk(t.mu);
  if (auto it = t.ids.find(z); it != t.ids.end()) return it->second;
  t.names.push_back(std::make_unique<std::string>(z));
  auto id = static_cast<uint32_t>(t.names.size());
  // The key must view the stored copy, not `z`, whose characters belong to the caller.
  t.ids.emplace(*t.names.back(), id);
  return id;
}

// The returned view stays valid after the lock is released because names are not removed or
// changed once added. The id must be 0 or one handed out by internZone; nothing checks the range.
std::string_view zoneName(uint32_t id) {
  if (id == 0) return {};
  auto& t = zones();
  std::lock_guard lk(t.mu);
  return *t.names[id - 1];
}

constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string m = "ParseAddr(" + Quote(in) + "): ";
  m.append(msg);
  if (!at.empty()) m.append(" (at ").append(Quote(at)).append(")");
  return Error::New(std::move(m));
}

// Parses the dotted quad in[off:end] into out[0..4]; errors name the whole input `in`.
Error parseV4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  // A field is stored when the dot after it is reached, and the last one after the loop. On error
  // `out` may already hold some of the fields.
  std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, so "0" passes and "01" does not.
      if (digits == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checking after each digit also keeps `val` from overflowing on a long run of digits.
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a leading dot, a trailing dot and two dots in a row, the cases where a field would
      // be empty.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return addrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return addrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return Error();
}

// Consumes `s` group by group while `i` counts the bytes written to `ip`, and `ellipsis` remembers
// the byte index where "::" stood, or -1. Groups after the "::" are first written directly behind
// those before it and moved to the end once the total is known.
Result<Addr> parseV6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is cut off first, so the rest of the parser sees nothing but address text; a zone may
  // itself contain dots or colons.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return addrError(in, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::From16(ip).WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      if (off > 3) return addrError(in, "each group must have 4 or less digits", s);
      if (acc > 0xffff) return addrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) return addrError(in, "each colon-separated field must have at least one digit", s);
    // The digits just read as hex were the first decimal field of an IPv4 tail. `acc` is dropped
    // and the field is read again from its start, which works because `s` has not been advanced
    // yet.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the tail must fill bytes 12 to 15 exactly; with one it may come earlier,
      // since the expansion moves it to the end.
      if (ellipsis < 0 && i != 12) {
        return addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto err = parseV4Fields(in, end - s.size(), end, ip.data() + i)) return err;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return addrError(in, "unexpected character, want colon", s);
    // Guarantees that a character is left after the colon is removed, which the `s[0]` test below
    // relies on.
    if (s.size() == 1) return addrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return addrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when eight groups were filled and more followed, as in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return addrError(in, "trailing garbage after address", s);
  if (i < 16) {
    if (ellipsis < 0) return addrError(in, "address string too short");
    int n = 16 - i;
    // Slides the bytes written after "::" to the end and zeroes the gap. For "2001:db8::1", `i` is
    // 6, `ellipsis` is 4 and `n` is 10, so bytes 4 and 5 move to 14 and 15 and bytes 4 to 13
    // become zero. Copying from the highest index down matters because source and target can
    // overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::memset(ip.data() + ellipsis, 0, static_cast<size_t>(n));
  } else if (ellipsis >= 0) {
    return addrError(in, "the :: must expand to at least one field of zeros", s);
  }
  return Addr::From16(ip).WithZone(zone);
}

void appendDec(std::string& out, unsigned v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    appendDec(out, b[i]);
  }
}

// Drops leading zeros but keeps the last digit, so 0x0db8 gives "db8" and 0 gives "0".
void appendHex16(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    if (d || started || shift == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
}

uint64_t loadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

size_t mix(uint64_t a, uint64_t b) {
  // 64-bit finaliser over both halves; good enough spread for hash maps keyed by address.
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

// Whether the first `bits` bits of a and b (same length) are equal.
bool samePrefix(const uint8_t* a, const uint8_t* b, int bits) {
  // Compares whole bytes first, then the leading bits of the next one. For 20 bits that is 2 bytes
  // and then a mask of 0xf0. When `rest` is 0 it must stop early, since at full length `a[whole]`
  // would lie past the end.
  int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

// ---- Addr ----

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return From4({a, b, c, d}); }

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr r;
  std::memcpy(r.b_.data(), kMapped, 12);
  std::memcpy(r.b_.data() + 12, b.data(), 4);
  r.family_ = 4;
  return r;
}

Addr Addr::FromV4Uint32(uint32_t v) {
  return From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)});
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr r;
  r.b_ = b;
  r.family_ = 6;
  return r;
}

Addr Addr::FromHiLo(uint64_t hi, uint64_t lo) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return From16(b);
}

std::optional<Addr> Addr::FromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    return From16(a);
  }
  return std::nullopt;
}

Result<Addr> Addr::Parse(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      std::array<uint8_t, 4> b{};
      if (auto err = parseV4Fields(s, 0, s.size(), b.data())) return err;
      return From4(b);
    }
    if (c == ':') return parseV6(s);
    if (c == '%') return addrError(s, "missing IPv6 address");
  }
  return addrError(s, "unable to parse IP");
}

// Does not abort on bad input: the error text is dropped and the caller sees an address whose
// IsValid is false.
Addr Addr::MustParse(std::string_view s) {
  auto r = Parse(s);
  return r ? *r : Addr();
}

bool Addr::Is4In6() const { return family_ == 6 && std::memcmp(b_.data(), kMapped, 12) == 0; }

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr r = *this;
  r.family_ = 4;
  // IPv4 addresses carry no zone; a leftover id would make the result differ from the same address
  // built by From4.
  r.zone_ = 0;
  return r;
}

std::array<uint8_t, 4> Addr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

uint32_t Addr::V4Uint32() const {
  return (uint32_t{b_[12]} << 24) | (uint32_t{b_[13]} << 16) | (uint32_t{b_[14]} << 8) | b_[15];
}

uint64_t Addr::Hi() const { return loadBE64(b_.data()); }
uint64_t Addr::Lo() const { return loadBE64(b_.data() + 8); }

// The span points into this object, so it must not be used after the address is gone or
// reassigned.
std::span<const uint8_t> Addr::Bytes() const {
  if (family_ == 4) return {b_.data() + 12, 4};
  if (family_ == 6) return {b_.data(), 16};
  return {};
}

std::string_view Addr::Zone() const { return zoneName(zone_); }

// An empty `z` interns as 0 and so removes an existing zone.
Addr Addr::WithZone(std::string_view z) const {
  if (family_ != 6) return *this;
  Addr r = *this;
  r.zone_ = internZone(z);
  return r;
}

Addr Addr::WithoutZone() const {
  Addr r = *this;
  r.zone_ = 0;
  return r;
}

bool Addr::IsUnspecified() const {
  static constexpr std::array<uint8_t, 16> kZero{};
  if (family_ == 4) return V4Uint32() == 0;
  return family_ == 6 && b_ == kZero;
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.family_ == 4) return a.b_[12] == 127;
  static constexpr std::array<uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.family_ == 6 && a.b_ == kOne;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.family_ == 4) return (a.b_[12] & 0xf0) == 0xe0;
  return a.family_ == 6 && a.b_[0] == 0xff;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.family_ == 4) return a.b_[12] == 169 && a.b_[13] == 254;
  return a.family_ == 6 && a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.family_ == 4) {
    // Masking with 0xf0 and comparing with 16 accepts second bytes 16 to 31, which is 172.16/12.
    return a.b_[12] == 10 || (a.b_[12] == 172 && (a.b_[13] & 0xf0) == 16) || (a.b_[12] == 192 && a.b_[13] == 168);
  }
  return a.family_ == 6 && (a.b_[0] & 0xfe) == 0xfc;
}

bool Addr::IsGlobalUnicast() const {
  Addr a = Unmap();
  if (!a.IsValid()) return false;
  if (a.family_ == 4 && (a.V4Uint32() == 0 || a.V4Uint32() == 0xffffffffu)) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

Result<Prefix> Addr::ToPrefix(int bits) const {
  if (bits < 0) return Error::New("negative Prefix bits");
  if (family_ == 0) return Prefix();
  if (bits > BitLen()) {
    return Errorf("prefix length {} too large for {}", bits, family_ == 4 ? "IPv4" : "IPv6");
  }
  Addr m = WithoutZone();
  int eff = bits + (family_ == 4 ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    int keep = eff - 8 * i;
    if (keep >= 8) continue;
    m.b_[i] = keep <= 0 ? 0 : static_cast<uint8_t>(m.b_[i] & (0xff << (8 - keep)));
  }
  return Prefix(m, bits);
}

Addr Addr::Next() const {
  if (!IsValid()) return Addr();
  Addr r = *this;
  int lo = family_ == 4 ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (++r.b_[i] != 0) return r;
  }
  return Addr();
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  Addr r = *this;
  int lo = family_ == 4 ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (r.b_[i]-- != 0) return r;
  }
  return Addr();
}

void Addr::AppendTo(std::string& out) const {
  if (family_ == 0) {
    out.append("invalid IP");
    return;
  }
  if (family_ == 4) {
    appendV4(out, b_.data() + 12);
    return;
  }
  if (Is4In6()) {
    out.append("::ffff:");
    appendV4(out, b_.data() + 12);
  } else {
    auto group = [&](int i) { return (unsigned{b_[2 * i]} << 8) | b_[2 * i + 1]; };
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int zs = -1, ze = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      // A strict comparison keeps the first of equal runs, so 2001:db8:0:0:1:0:0:1 prints as
      // 2001:db8::1:0:0:1. The -1 start values give a length of 0, so the first run of two is
      // taken.
      if (j - i >= 2 && j - i > ze - zs) {
        zs = i;
        ze = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zs) {
        out.append("::");
        // Jumps to the first group after the run, which is printed below without its own colon
        // because "::" already separates it. A run reaching the end leaves nothing to print.
        i = ze;
        if (i >= 8) break;
      } else if (i > 0) {
        out.push_back(':');
      }
      appendHex16(out, group(i));
    }
  }
  if (zone_) out.append("%").append(Zone());
}

std::string Addr::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  if (int c = std::memcmp(a.b_.data(), b.b_.data(), 16); c != 0) return c <=> 0;
  if (a.zone_ == b.zone_) return std::strong_ordering::equal;
  // Ids follow the order in which zones were first seen, so the text is compared to make the order
  // independent of that. Different ids mean different text, which keeps this consistent with ==.
  return a.Zone().compare(b.Zone()) <=> 0;
}

// The family is mixed in because an IPv4 address and its mapped IPv6 form have identical bytes.
// Zone ids depend on interning order, so hashes of zoned addresses can differ between runs.
size_t Addr::Hash() const { return mix(Hi() ^ (uint64_t{family_} << 56), Lo() ^ zone_); }

// ---- AddrPort ----

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  // The last colon separates the port, since a bracketed IPv6 address contains colons of its own.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error::New("not an ip:port");
  std::string_view ip = s.substr(0, colon), port = s.substr(colon + 1);
  if (ip.empty()) return Error::New("no IP");
  if (port.empty()) return Error::New("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Error::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Requires the whole port text to be digits; the number is read into a wider type so that 65536
  // is caught here instead of wrapping to 0.
  if (ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Error::New("invalid port " + Quote(port) + " parsing " + Quote(s));
  }
  auto a = Addr::Parse(ip);
  if (!a) return a.error();
  if (v6 && a->Is4()) {
    return Error::New("invalid ip:port " + Quote(s) + ", square brackets can only be used with IPv6 addresses");
  }
  if (!v6 && a->Is6()) {
    return Error::New("invalid ip:port " + Quote(s) + ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(*a, static_cast<uint16_t>(p));
}

AddrPort AddrPort::MustParse(std::string_view s) {
  auto r = Parse(s);
  return r ? *r : AddrPort();
}

std::optional<AddrPort> AddrPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length is checked before the copy so that no bytes beyond the caller's buffer are read.
  // Copying into a local struct avoids relying on the alignment of `sa`.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return AddrPort(Addr::FromV4Uint32(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    Addr a = Addr::From16(b);
    if (in6.sin6_scope_id != 0) a = a.WithZone(std::to_string(in6.sin6_scope_id));
    return AddrPort(a, ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

namespace {
uint32_t scopeId(std::string_view zone) {
  if (zone.empty()) return 0;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
  // A number must cover the whole zone; "2a" is looked up as an interface name instead. That
  // lookup gives 0 when no such interface exists, and 0 means no scope.
  if (ec == std::errc() && end == zone.data() + zone.size()) return v;
  return if_nametoindex(std::string(zone).c_str());
}
}  // namespace

socklen_t AddrPort::ToSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (addr_.Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    in.sin_addr.s_addr = htonl(addr_.V4Uint32());
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  if (addr_.Is6()) return ToSockaddr6(out);
  return 0;
}

socklen_t AddrPort::ToSockaddr6(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (!addr_.IsValid()) return 0;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  // The stored bytes are already in mapped form for IPv4, so both families are copied alike.
  std::memcpy(&in6.sin6_addr, addr_.As16().data(), 16);
  if (addr_.HasZone()) in6.sin6_scope_id = scopeId(addr_.Zone());
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

void AddrPort::AppendTo(std::string& out) const {
  if (!addr_.IsValid()) {
    out.append("invalid AddrPort");
    return;
  }
  if (addr_.Is4()) {
    addr_.AppendTo(out);
  } else {
    // Brackets keep the address's own colons apart from the one before the port, and
    // AddrPort::Parse requires them for IPv6.
    out.push_back('[');
    addr_.AppendTo(out);
    out.push_back(']');
  }
  out.push_back(':');
  appendDec(out, port_);
}

std::string AddrPort::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

size_t AddrPort::Hash() const { return mix(addr_.Hash(), port_); }

// ---- Prefix ----

Prefix::Prefix(Addr a, int bits) : addr_(a.WithoutZone()) {
  // A length out of range is recorded as -1, the mark of an invalid prefix, though the address
  // itself is kept.
  bits_ = static_cast<int16_t>(a.IsValid() && bits >= 0 && bits <= a.BitLen() ? bits : -1);
}

Result<Prefix> Prefix::Parse(std::string_view s) {
  auto fail = [&](std::string_view msg) { return Error::New("netip.ParsePrefix(" + Quote(s) + "): " + std::string(msg)); };
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto a = Addr::Parse(s.substr(0, slash));
  if (!a) return fail(a.error().Message());
  if (a->Is6() && a->HasZone()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bs = s.substr(slash + 1);
  // Refuses leading zeros and signs, such as "08" or "-1", while a lone "0" passes because the
  // test needs more than one character.
  if (bs.size() > 1 && (bs[0] < '1' || bs[0] > '9')) return fail("bad bits after slash: " + Quote(bs));
  int bits = 0;
  auto [end, ec] = std::from_chars(bs.data(), bs.data() + bs.size(), bits);
  if (bs.empty() || ec != std::errc() || end != bs.data() + bs.size()) {
    return fail("bad bits after slash: " + Quote(bs));
  }
  if (bits < 0 || bits > a->BitLen()) return fail("prefix length out of range");
  return Prefix(*a, bits);
}

Prefix Prefix::MustParse(std::string_view s) {
  auto r = Parse(s);
  return r ? *r : Prefix();
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  // Cannot fail for a valid prefix, since the constructor has already checked the length against
  // the address family.
  auto r = addr_.ToPrefix(bits_);
  return r ? *r : Prefix();
}

bool Prefix::Contains(Addr a) const {
  if (!IsValid() || a.HasZone() || a.BitLen() == 0 || a.BitLen() != addr_.BitLen()) return false;
  auto off = a.Is4() ? 12 : 0;
  return samePrefix(addr_.As16().data() + off, a.As16().data() + off, bits_);
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  int minBits = std::min(bits_, o.bits_);
  auto off = addr_.Is4() ? 12 : 0;
  return samePrefix(addr_.As16().data() + off, o.addr_.As16().data() + off, minBits);
}

void Prefix::AppendTo(std::string& out) const {
  if (!IsValid()) {
    out.append("invalid Prefix");
    return;
  }
  addr_.AppendTo(out);
  out.push_back('/');
  appendDec(out, static_cast<unsigned>(bits_));
}

std::string Prefix::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

// Adding 1 maps the invalid length -1 to 0, so the cast to unsigned does not wrap.
size_t Prefix::Hash() const { return mix(addr_.Hash(), static_cast<uint64_t>(bits_ + 1)); }

}  // namespace tovek::velmor
