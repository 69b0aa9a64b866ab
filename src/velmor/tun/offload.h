// Tun offloads: the virtio-net header the system puts in front of every packet of a device opened
// with IFF_VNET_HDR, the split of a large TCP segment into wire-sized segments (read side), and
// the merge of in-order segments of one TCP flow into one large segment (write side).
//
// Plain functions and a planner over caller bytes; nothing allocates after construction. The
// system's packets are still checked before use: lengths, header sizes and offsets are validated
// and a packet that does not add up is dropped by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovek::velmor::tun::offload {

inline constexpr size_t kVnetHdrLen = 10;  // struct virtio_net_hdr, without num_buffers
inline constexpr uint8_t kFlagNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoTCPv6 = 4;
inline constexpr uint8_t kGsoECN = 0x80;
inline constexpr size_t kMaxPacket = 65535;

// The virtio-net header in host byte order (the tun default on little-endian hosts).
struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VnetHdr Decode(std::span<const uint8_t, kVnetHdrLen> b);
  void Encode(std::span<uint8_t, kVnetHdrLen> b) const;
};

// A packet as read from the device (header stripped), ready to be cut into segments.
class Segmenter {
 public:
  // Validates the packet against its header. Returns false (drop) when the header names an offload
  // this code does not handle or the packet does not add up. For a non-GSO packet with a partial
  // checksum, the checksum is completed in place (so `pkt` is mutable).
  bool Reset(const VnetHdr& h, std::span<uint8_t> pkt);
  // Segments still to be written.
  size_t Remaining() const { return count_ - next_; }
  // Writes the next segment into `out` (which must hold the packet's headers plus gsoSize, i.e. up
  // to the device MTU) and returns its length. A segment that does not fit is skipped and 0
  // returned, so a caller that counts the drop and asks again moves on to the next one.
  size_t Next(std::span<uint8_t> out);

 private:
  VnetHdr h_{};
  std::span<uint8_t> pkt_;
  size_t hdrLen_ = 0;   // IP + TCP header bytes
  size_t ipLen_ = 0;    // offset of the TCP header
  size_t payload_ = 0;  // TCP payload bytes in the large segment
  size_t count_ = 0;
  size_t next_ = 0;
  bool gso_ = false;
  bool v6_ = false;
};

// Parsed view of a TCP/IP packet that may be merged. Exposed for tests.
struct TcpView {
  bool v6 = false;
  size_t ipLen = 0;
  size_t tcpLen = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};
// Fills `v` when `p` is an IPv4 (no options, not fragmented) or IPv6 (no extension headers) TCP
// packet whose lengths add up and whose TCP checksum is right.
bool ParseMergeableTCP(std::span<const uint8_t> p, TcpView& v);

// Plans one batched tun write: which packets travel alone and which in-order TCP segments of one
// flow travel as one large segment. Output is a list of writes, each a virtio-net header plus a
// gather list over the caller's packets (no payload copy). Sized once for `maxPackets`.
class Coalescer {
 public:
  explicit Coalescer(size_t maxPackets);

  struct Write {
    std::array<uint8_t, kVnetHdrLen> vnet{};
    // Rewritten IP + TCP headers for a merged write (the first member's with new lengths and
    // checksums); empty for a single packet, which is written as it came.
    std::array<uint8_t, 120> head{};
    size_t headLen = 0;
    uint32_t first = 0;  // index of the first packet; members follow through next[]
    uint32_t members = 0;
  };

  // Groups `pkts` (at most maxPackets). Afterwards writes() lists the writes in the order their
  // first packet appears, which keeps every flow's order.
  void Plan(std::span<const std::span<const uint8_t>> pkts);
  std::span<const Write> writes() const { return std::span(writes_.data(), nWrites_); }
  // The member after packet i in its write, or kEnd.
  uint32_t NextMember(uint32_t i) const { return next_[i]; }
  static constexpr uint32_t kEnd = 0xffffffff;
  // Bytes to skip at the start of member i (its headers, for every member but the first of a
  // merged write).
  size_t Skip(uint32_t i) const { return skip_[i]; }

 private:
  void finish(std::span<const std::span<const uint8_t>> pkts);

  std::vector<Write> writes_;
  size_t nWrites_ = 0;
  std::vector<uint32_t> next_;
  std::vector<uint32_t> last_;   // per write: the last member
  std::vector<uint16_t> skip_;
  struct flowState {
    bool open = false;
    uint32_t nextSeq = 0;
    uint16_t gsoSize = 0;
    uint32_t total = 0;  // IP total length so far
    bool psh = false;
    TcpView view;  // of the write's first packet
  };
  std::vector<flowState> state_;  // per write
};


}  // namespace tovek::velmor::tun::offload
