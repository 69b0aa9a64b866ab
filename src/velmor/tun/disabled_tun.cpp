/*
 * Stands in for a real interface with an in-memory queue: Write turns an ICMP echo request into
 * its reply and puts that in read_, and Read hands it out as if the system had sent it. mu_ guards
 * the queue and the closed flag, and cv_ wakes readers when either changes. Close lets Read drain
 * replies already queued before it reports ErrFileAlreadyClosed.
 */
#include "velmor/tun/disabled_tun.h"

#include <fmt/format.h>

#include <cstring>

#include "velmor/tun/checksum.h"

namespace tovek::velmor::tun {

// A negative tun.tx_queue becomes 0, and with a capacity of 0 Write drops every reply.
DisabledTun::DisabledTun(const config::C& c, Logger l, std::vector<Prefix> vpnNetworks)
    : vpnNetworks_(std::move(vpnNetworks)),
      l_(std::move(l)),
      capacity_(static_cast<size_t>(std::max<int64_t>(0, c.GetInt("tun.tx_queue", 500)))) {
  if (c.GetBool("stats.message_metrics", false)) {
    tx_ = metrics::DefaultRegistry().GetOrRegisterCounter("messages.tx.message");
    rx_ = metrics::DefaultRegistry().GetOrRegisterCounter("messages.rx.message");
  } else {
    // Counters outside the registry keep tx_ and rx_ non-null, so Write and Read count without a
    // check.
    tx_ = std::make_shared<metrics::Counter>();
    rx_ = std::make_shared<metrics::Counter>();
  }
}

std::string HexDump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{:02x} ", b[i]);
    if (i % 8 == 7) out += ' ';
  }
  return out;
}

namespace {

// An echo reply for an IPv4 ICMP echo request, or an empty vector.
std::vector<uint8_t> echoReply(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 1) return {};
  // The low nibble counts 32-bit words, so a first byte of 0x45 gives 20 bytes. The length field
  // must fit the packet and leave 8 bytes for the ICMP header; a non-zero fragment offset means
  // that header is not in this packet.
  size_t ihl = size_t{p[0] & 0x0fu} * 4;
  size_t total = LoadBE16(p.data() + 2);
  if (ihl < 20 || total > p.size() || total < ihl + 8 || (LoadBE16(p.data() + 6) & 0x1fff) != 0) return {};
  if (p[ihl] != 8 || p[ihl + 1] != 0) return {};
  std::vector<uint8_t> r(p.begin(), p.begin() + static_cast<ptrdiff_t>(total));
  std::memcpy(r.data() + 12, p.data() + 16, 4);
  std::memcpy(r.data() + 16, p.data() + 12, 4);
  r[8] = 64;
  // The field must be zero while the sum is taken, because the sum covers the field itself.
  r[10] = r[11] = 0;
  StoreBE16(r.data() + 10, Checksum({r.data(), ihl}));
  r[ihl] = 0;
  r[ihl + 2] = r[ihl + 3] = 0;
  StoreBE16(r.data() + ihl + 2, Checksum({r.data() + ihl, total - ihl}));
  return r;
}

}  // namespace

Result<size_t> DisabledTun::Write(std::span<const uint8_t> pkt) {
  rx_->Inc();
  auto reply = echoReply(pkt);
  if (reply.empty()) {
    if (l_.Enabled(LogLevel::Debug)) l_.Debug("Disabled tun received unexpected payload", {{"raw", HexDump(pkt)}});
    return pkt.size();
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrFileAlreadyClosed();
    if (read_.size() >= capacity_) {
      l_.Debug("tun_disabled: dropped ICMP Echo Reply response");
      return pkt.size();
    }
    read_.push_back(std::move(reply));
  }
  cv_.notify_one();
  if (l_.Enabled(LogLevel::Debug)) l_.Debug("Disabled tun responded to ICMP Echo Request", {{"raw", HexDump(pkt)}});
  return pkt.size();
}

Result<size_t> DisabledTun::Read(std::span<uint8_t> buf) {
  std::vector<uint8_t> p;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !read_.empty(); });
    if (read_.empty()) return ErrFileAlreadyClosed();
    p = std::move(read_.front());
    read_.pop_front();
  }
  if (p.size() > buf.size()) return Errorf("packet larger than mtu: {} > {} bytes", p.size(), buf.size());
  tx_->Inc();
  if (l_.Enabled(LogLevel::Debug)) l_.Debug("Write payload", {{"raw", HexDump(p)}});
  std::memcpy(buf.data(), p.data(), p.size());
  return p.size();
}

Error DisabledTun::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return Error();
}

}  // namespace tovek::velmor::tun
