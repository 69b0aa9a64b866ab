// IPv4 UDP packets for the fan-out tests: whole datagrams, the kernel's fragments of them, and
// checks that every emitted packet carries sound checksums.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "tovekd/mesh/fanout.h"
#include "velmor/tun/checksum.h"

namespace tovek::tovekd::mesh::fanouttest {

namespace tun = velmor::tun;

inline std::vector<uint8_t> udp(const char* src, const char* dst, uint16_t dport, std::string_view body,
                                uint16_t id = 0) {
  std::vector<uint8_t> p(28 + body.size());
  p[0] = 0x45;
  tun::StoreBE16(&p[2], static_cast<uint16_t>(p.size()));
  tun::StoreBE16(&p[4], id);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  tun::StoreBE16(&p[10], checksum({p.data(), 20}));
  tun::StoreBE16(&p[20], 40000);
  tun::StoreBE16(&p[22], dport);
  tun::StoreBE16(&p[24], static_cast<uint16_t>(8 + body.size()));
  std::memcpy(&p[28], body.data(), body.size());
  uint16_t c =
      static_cast<uint16_t>(~tun::ChecksumFold(tun::ChecksumAdd({&p[20], 8 + body.size()}, pseudoHeaderSum(p, 20))));
  tun::StoreBE16(&p[26], c == 0 ? 0xffff : c);
  return p;
}

// Splits a whole 20-byte-header datagram as the kernel does for a link of `mtu` bytes: the same
// identification, payload in multiples of 8 but the last, more-fragments on all but the last.
inline std::vector<std::vector<uint8_t>> fragment(std::span<const uint8_t> whole, size_t mtu) {
  std::vector<std::vector<uint8_t>> out;
  size_t per = (mtu - 20) / 8 * 8;
  auto payload = whole.subspan(20);
  for (size_t off = 0; off < payload.size(); off += per) {
    size_t n = std::min(per, payload.size() - off);
    std::vector<uint8_t> f(whole.begin(), whole.begin() + 20);
    f.insert(f.end(), payload.begin() + static_cast<ptrdiff_t>(off), payload.begin() + static_cast<ptrdiff_t>(off + n));
    tun::StoreBE16(&f[2], static_cast<uint16_t>(f.size()));
    bool more = off + n < payload.size();
    tun::StoreBE16(&f[6], static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8)));
    f[10] = f[11] = 0;
    tun::StoreBE16(&f[10], checksum({f.data(), 20}));
    out.push_back(std::move(f));
  }
  return out;
}

inline bool headerChecksumValid(std::span<const uint8_t> p) { return checksum(p.first(size_t{p[0] & 0x0fu} * 4)) == 0; }

// Both checksums of a whole datagram verify (a zero UDP checksum means none was used).
inline bool checksumsValid(std::span<const uint8_t> p) {
  if (!headerChecksumValid(p)) return false;
  if (p[26] == 0 && p[27] == 0) return true;
  return tun::ChecksumFold(tun::ChecksumAdd(p.subspan(20), pseudoHeaderSum(p, 20))) == 0xffff;
}

// Puts fragments (any order, 20-byte headers) back together into one whole datagram, as the
// receiving kernel would; empty when they do not fit together.
inline std::vector<uint8_t> reassemble(const std::vector<std::vector<uint8_t>>& frags) {
  std::vector<uint8_t> payload;
  std::vector<bool> have;
  const std::vector<uint8_t>* first = nullptr;
  for (const auto& f : frags) {
    size_t off = size_t{tun::LoadBE16(&f[6]) & 0x1fffu} * 8;
    size_t n = f.size() - 20;
    if (payload.size() < off + n) {
      payload.resize(off + n);
      have.resize(off + n);
    }
    for (size_t i = 0; i < n; ++i) {
      payload[off + i] = f[20 + i];
      have[off + i] = true;
    }
    if (off == 0) first = &f;
  }
  if (first == nullptr || std::find(have.begin(), have.end(), false) != have.end()) return {};
  std::vector<uint8_t> whole(first->begin(), first->begin() + 20);
  whole.insert(whole.end(), payload.begin(), payload.end());
  tun::StoreBE16(&whole[2], static_cast<uint16_t>(whole.size()));
  tun::StoreBE16(&whole[6], 0);
  whole[10] = whole[11] = 0;
  tun::StoreBE16(&whole[10], checksum({whole.data(), 20}));
  return whole;
}

// Reads `dev` until `n` packets that `want` accepts came out (others pass by); stops early with
// fewer on a read error.
inline std::vector<std::vector<uint8_t>> readMatching(velmor::tun::Device& dev, size_t n,
                                                      const std::function<bool(std::span<const uint8_t>)>& want) {
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < n) {
    auto r = dev.Read(buf);
    if (!r) break;
    std::span<const uint8_t> p(buf.data(), *r);
    if (want(p)) got.emplace_back(p.begin(), p.end());
  }
  return got;
}

// The overlay the fan-out tests route: its prefix, this node's address and two peers in it.
inline const Prefix kNet = Prefix::MustParse("10.9.0.0/16");
inline const Addr kLocal = Addr::MustParse("10.9.0.1");
inline const std::vector<Addr> kTwo = {Addr::MustParse("10.9.0.2"), Addr::MustParse("10.9.0.3")};

inline const Prefix kLanNet = Prefix::MustParse("192.168.1.0/24");

// Records the datagrams handed to the LAN; answers as told (sent on kLanNet, or not at all as
// without a default route).
class fakeLan final : public LanSender {
 public:
  explicit fakeLan(bool sends) : sends_(sends) {}
  std::optional<Prefix> Send(const UdpDatagram& d) override {
    std::vector<std::vector<uint8_t>> pkts;
    for (auto p : d.packets) pkts.emplace_back(p.begin(), p.end());
    sent.push_back(std::move(pkts));
    if (!sends_) return std::nullopt;
    return kLanNet;
  }
  void SetOverlayDevice(const std::string& name) override { overlay = name; }
  std::vector<std::vector<std::vector<uint8_t>>> sent;
  std::string overlay;

 private:
  bool sends_;
};

}  // namespace tovek::tovekd::mesh::fanouttest
