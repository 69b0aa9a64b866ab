/*
 * Cuts a large TCP segment into pieces that fit the wire, and plans the reverse: which packets of
 * a batch can go out as one large segment. Segmenter::Reset checks the packet and works out the
 * layout that Next then uses, so Next is meaningful only after Reset returned true.
 * Coalescer::Plan parses each packet, appends it to an open write or starts a new one, and finish
 * then builds the headers of merged writes. The packet bytes are borrowed and must outlive both
 * uses.
 */
#include "velmor/tun/offload.h"

#include <algorithm>
#include <cstring>

#include "velmor/tun/checksum.h"

namespace tovek::velmor::tun::offload {

namespace {

constexpr uint8_t kTcpFIN = 0x01;
constexpr uint8_t kTcpPSH = 0x08;
constexpr uint8_t kTcpACK = 0x10;
constexpr uint8_t kTcpCWR = 0x80;
constexpr uint8_t kProtoTCP = 6;

std::span<const uint8_t> srcOf(const uint8_t* ip, bool v6) { return {ip + (v6 ? 8 : 12), v6 ? 16u : 4u}; }
std::span<const uint8_t> dstOf(const uint8_t* ip, bool v6) { return {ip + (v6 ? 24 : 16), v6 ? 16u : 4u}; }

// The checksum field is zeroed first because it lies inside the bytes being summed.
void setIPv4Checksum(uint8_t* ip, size_t ihl) {
  ip[10] = ip[11] = 0;
  StoreBE16(ip + 10, Checksum({ip, ihl}));
}

// Sets the IP length fields of headers `ip` for a packet of `total` bytes.
void setIPLength(uint8_t* ip, bool v6, size_t ipLen, size_t total) {
  if (v6) {
    // The IPv6 length field leaves out the 40-byte fixed header, while the IPv4 one counts its
    // header and is covered by a checksum that must be redone.
    StoreBE16(ip + 4, static_cast<uint16_t>(total - 40));
  } else {
    StoreBE16(ip + 2, static_cast<uint16_t>(total));
    setIPv4Checksum(ip, ipLen);
  }
}

}  // namespace

VnetHdr VnetHdr::Decode(std::span<const uint8_t, kVnetHdrLen> b) {
  VnetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  // The 16-bit fields are copied in host order, without a byte swap; memcpy also avoids unaligned
  // reads.
  std::memcpy(&h.hdrLen, &b[2], 2);
  std::memcpy(&h.gsoSize, &b[4], 2);
  std::memcpy(&h.csumStart, &b[6], 2);
  std::memcpy(&h.csumOffset, &b[8], 2);
  return h;
}

void VnetHdr::Encode(std::span<uint8_t, kVnetHdrLen> b) const {
  b[0] = flags;
  b[1] = gsoType;
  std::memcpy(&b[2], &hdrLen, 2);
  std::memcpy(&b[4], &gsoSize, 2);
  std::memcpy(&b[6], &csumStart, 2);
  std::memcpy(&b[8], &csumOffset, 2);
}

bool Segmenter::Reset(const VnetHdr& h, std::span<uint8_t> pkt) {
  h_ = h;
  pkt_ = pkt;
  next_ = 0;
  count_ = 0;
  // The ECN bit is a modifier on the type, so 0x81 is handled as kGsoTCPv4.
  uint8_t type = h.gsoType & static_cast<uint8_t>(~kGsoECN);
  if (type == kGsoNone) {
    gso_ = false;
    if (h.flags & kFlagNeedsCsum) {
      // The field holds the pseudo-header sum; the rest of the sum is ours to finish.
      size_t at = size_t{h.csumStart} + h.csumOffset;
      // The sum is taken in size_t so that two large 16-bit offsets cannot wrap past this bounds
      // check.
      if (h.csumStart >= pkt.size() || at + 2 > pkt.size()) return false;
      // The field is deliberately not zeroed: the pseudo-header sum it holds has to be part of the
      // total.
      uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(pkt.subspan(h.csumStart), 0)));
      StoreBE16(pkt.data() + at, c);
    }
    count_ = pkt.empty() ? 0 : 1;
    return count_ == 1;
  }
  if (type != kGsoTCPv4 && type != kGsoTCPv6) return false;
  if (h.gsoSize == 0 || pkt.size() < 40) return false;
  const uint8_t* p = pkt.data();
  v6_ = type == kGsoTCPv6;
  if (v6_) {
    if ((p[0] >> 4) != 6 || p[6] != kProtoTCP) return false;
    ipLen_ = 40;
  } else {
    if ((p[0] >> 4) != 4 || p[9] != kProtoTCP) return false;
    ipLen_ = size_t{p[0] & 0x0fu} * 4;
    if (ipLen_ < 20) return false;
  }
  // The header's checksum start must agree with the IP header length found in the packet, and a
  // minimal TCP header must fit before its length byte is read.
  if (h.csumStart != ipLen_ || ipLen_ + 20 > pkt.size()) return false;
  size_t tcpLen = static_cast<size_t>(p[ipLen_ + 12] >> 4) * 4;
  if (tcpLen < 20 || ipLen_ + tcpLen > pkt.size()) return false;
  hdrLen_ = ipLen_ + tcpLen;
  payload_ = pkt.size() - hdrLen_;
  gso_ = true;
  // Rounds up: 3000 payload bytes with gsoSize 1400 give (3000 + 1399) / 1400 = 3 segments of
  // 1400, 1400 and 200. A packet without payload still yields one segment of headers.
  count_ = payload_ == 0 ? 1 : (payload_ + h.gsoSize - 1) / h.gsoSize;
  return true;
}

size_t Segmenter::Next(std::span<uint8_t> out) {
  // 0 is returned both here and for a segment that does not fit; Remaining() tells the two apart.
  if (next_ >= count_) return 0;
  size_t i = next_++;
  if (!gso_) {
    if (out.size() < pkt_.size()) return 0;
    std::memcpy(out.data(), pkt_.data(), pkt_.size());
    return pkt_.size();
  }
  size_t gs = h_.gsoSize;
  size_t off = i * gs;
  // Only the last segment can be shorter than gsoSize. The inner min keeps the unsigned
  // subtraction from going below zero.
  size_t chunk = std::min(gs, payload_ - std::min(off, payload_));
  size_t total = hdrLen_ + chunk;
  if (out.size() < total) return 0;
  uint8_t* o = out.data();
  std::memcpy(o, pkt_.data(), hdrLen_);
  std::memcpy(o + hdrLen_, pkt_.data() + hdrLen_ + off, chunk);
  // Each IPv4 segment gets its own identification, counted up from the original. This must come
  // before setIPLength, which computes the header checksum over it.
  if (!v6_) StoreBE16(o + 4, static_cast<uint16_t>(LoadBE16(o + 4) + i));
  setIPLength(o, v6_, ipLen_, total);
  uint8_t* tcp = o + ipLen_;
  // With gsoSize 1400, segment 2 starts 2800 beyond the original sequence number; 32-bit
  // wrap-around is what TCP expects.
  StoreBE32(tcp + 4, LoadBE32(tcp + 4) + static_cast<uint32_t>(off));
  // FIN and PSH apply to the end of the data, so only the last segment keeps them; CWR stays on
  // the first alone.
  if (i + 1 < count_) tcp[13] &= static_cast<uint8_t>(~(kTcpFIN | kTcpPSH));
  if (i > 0) tcp[13] &= static_cast<uint8_t>(~kTcpCWR);
  tcp[16] = tcp[17] = 0;
  uint64_t sum = PseudoHeaderSum(srcOf(o, v6_), dstOf(o, v6_), kProtoTCP, static_cast<uint32_t>(total - ipLen_));
  StoreBE16(tcp + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({tcp, total - ipLen_}, sum))));
  return total;
}

bool ParseMergeableTCP(std::span<const uint8_t> p, TcpView& v) {
  if (p.size() < 40) return false;
  const uint8_t* b = p.data();
  if (b[0] == 0x45) {
    // 0x45 means a 20-byte header without options. The mask 0x3fff covers the more-fragments bit
    // and the fragment offset but lets don't-fragment through.
    if (b[9] != kProtoTCP || LoadBE16(b + 2) != p.size() || (LoadBE16(b + 6) & 0x3fff) != 0) return false;
    v.v6 = false;
    v.ipLen = 20;
  } else if ((b[0] >> 4) == 6) {
    if (p.size() < 60 || b[6] != kProtoTCP || size_t{LoadBE16(b + 4)} + 40 != p.size()) return false;
    v.v6 = true;
    v.ipLen = 40;
  } else {
    return false;
  }
  const uint8_t* tcp = b + v.ipLen;
  v.tcpLen = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (v.tcpLen < 20 || v.ipLen + v.tcpLen > p.size()) return false;
  v.payload = p.size() - v.ipLen - v.tcpLen;
  v.seq = LoadBE32(tcp + 4);
  v.flags = tcp[13];
  uint32_t tcpTotal = static_cast<uint32_t>(p.size() - v.ipLen);
  uint64_t sum = PseudoHeaderSum(srcOf(b, v.v6), dstOf(b, v.v6), kProtoTCP, tcpTotal);
  // Summing a segment together with its own correct checksum folds to 0xffff, so the field needs
  // no separate handling.
  return ChecksumFold(ChecksumAdd(p.subspan(v.ipLen), sum)) == 0xffff;
}

Coalescer::Coalescer(size_t maxPackets)
    : writes_(maxPackets), next_(maxPackets), last_(maxPackets), skip_(maxPackets), state_(maxPackets) {}

namespace {

// Same flow and same everything the receiver's merge would insist on: addresses, ports, IP
// fields that must not change within a segment train, ack, window and TCP options.
bool sameTrain(std::span<const uint8_t> a, std::span<const uint8_t> b, const TcpView& va, const TcpView& vb) {
  if (va.v6 != vb.v6 || va.tcpLen != vb.tcpLen) return false;
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  if (va.v6) {
    if (std::memcmp(x, y, 4) != 0 || x[7] != y[7] || std::memcmp(x + 8, y + 8, 32) != 0) return false;
  } else {
    // The IPv4 identification is not compared, since it may differ between segments of a train.
    if (x[1] != y[1] || x[6] != y[6] || x[8] != y[8] || std::memcmp(x + 12, y + 12, 8) != 0) return false;
  }
  const uint8_t* tx = x + va.ipLen;
  const uint8_t* ty = y + vb.ipLen;
  // Skips the sequence number, the flags and the checksum, which Plan and ParseMergeableTCP deal
  // with. The five bytes from 8 are the ack and the header length; from 18 on come the urgent
  // pointer and options.
  return std::memcmp(tx, ty, 4) == 0 && std::memcmp(tx + 8, ty + 8, 5) == 0 && std::memcmp(tx + 14, ty + 14, 2) == 0 &&
         std::memcmp(tx + 18, ty + 18, va.tcpLen - 18) == 0;
}

// Compares the whole flag byte, so a segment with SYN, FIN, RST, URG or an ECN flag is not merged.
bool mergeableFlags(uint8_t f) { return f == kTcpACK || f == (kTcpACK | kTcpPSH); }

}  // namespace

void Coalescer::Plan(std::span<const std::span<const uint8_t>> pkts) {
  nWrites_ = 0;
  size_t n = std::min(pkts.size(), writes_.size());
  for (uint32_t i = 0; i < n; ++i) {
    next_[i] = kEnd;
    skip_[i] = 0;
    TcpView v;
    bool mergeable = ParseMergeableTCP(pkts[i], v) && mergeableFlags(v.flags) && v.payload > 0;
    if (mergeable) {
      bool placed = false;
      // Searches the newest write first, passing over closed ones and other flows.
      for (size_t w = nWrites_; w-- > 0;) {
        flowState& st = state_[w];
        if (!st.open) continue;
        if (!sameTrain(pkts[writes_[w].first], pkts[i], st.view, v)) continue;
        // A member must continue exactly at nextSeq, be no larger than the first payload, and keep
        // the IP total within 65535.
        if (v.seq != st.nextSeq || v.payload > st.gsoSize || st.total + v.payload > kMaxPacket) {
          st.open = false;  // the train broke; this packet starts a new one after it
          break;
        }
        next_[last_[w]] = i;
        last_[w] = i;
        skip_[i] = static_cast<uint16_t>(v.ipLen + v.tcpLen);
        st.total += static_cast<uint32_t>(v.payload);
        st.nextSeq += static_cast<uint32_t>(v.payload);
        st.psh = st.psh || (v.flags & kTcpPSH);
        // All but the last member must carry exactly gsoSize bytes. After a first payload of 1400,
        // a 200-byte member still joins but closes the train, as does PSH.
        if (v.payload < st.gsoSize || (v.flags & kTcpPSH)) st.open = false;
        ++writes_[w].members;
        placed = true;
        break;
      }
      if (placed) continue;
    }
    Write& w = writes_[nWrites_];
    w = Write{};
    w.first = i;
    w.members = 1;
    last_[nWrites_] = i;
    flowState& st = state_[nWrites_];
    st = flowState{};
    if (mergeable) {
      // A packet that cannot merge leaves the state closed, so nothing is appended to it.
      st.open = !(v.flags & kTcpPSH);
      st.nextSeq = v.seq + static_cast<uint32_t>(v.payload);
      st.gsoSize = static_cast<uint16_t>(v.payload);
      // The total starts with the first packet's headers and payload; later members add payload
      // only.
      st.total = static_cast<uint32_t>(pkts[i].size());
      st.psh = v.flags & kTcpPSH;
      st.view = v;
    }
    ++nWrites_;
  }
  finish(pkts);
}

void Coalescer::finish(std::span<const std::span<const uint8_t>> pkts) {
  for (size_t w = 0; w < nWrites_; ++w) {
    Write& wr = writes_[w];
    // A single packet keeps the zeroed virtio header, meaning no offload, and headLen 0.
    if (wr.members < 2) continue;
    const auto& first = pkts[wr.first];
    const TcpView& v = state_[w].view;
    size_t hdr = v.ipLen + v.tcpLen;
    // At most 40 + 60 = 100 header bytes, which fits the 120-byte head.
    std::memcpy(wr.head.data(), first.data(), hdr);
    wr.headLen = hdr;
    uint8_t* ip = wr.head.data();
    size_t total = state_[w].total;
    setIPLength(ip, v.v6, v.ipLen, total);
    uint8_t* tcp = ip + v.ipLen;
    if (state_[w].psh) tcp[13] |= kTcpPSH;
    // A partial checksum: the device finishes it, as for a large segment the system sends.
    uint64_t sum = PseudoHeaderSum(srcOf(ip, v.v6), dstOf(ip, v.v6), kProtoTCP, static_cast<uint32_t>(total - v.ipLen));
    // Stored without inverting, unlike a finished checksum, and replacing the one copied from the
    // first member.
    StoreBE16(tcp + 16, ChecksumFold(sum));
    VnetHdr h;
    h.flags = kFlagNeedsCsum;
    h.gsoType = v.v6 ? kGsoTCPv6 : kGsoTCPv4;
    h.hdrLen = static_cast<uint16_t>(hdr);
    h.gsoSize = state_[w].gsoSize;
    h.csumStart = static_cast<uint16_t>(v.ipLen);
    h.csumOffset = 16;
    h.Encode(wr.vnet);
  }
}

}  // namespace tovek::velmor::tun::offload
