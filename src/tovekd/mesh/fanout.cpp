/*
 * Carries LAN discovery across the overlay: a broadcast or multicast UDP packet sent from the
 * local overlay address becomes one copy per peer. The device wrapper's reads run outgoing packets
 * through Expand, which passes a packet on or replaces it with copies that the wrapper queues and
 * hands out on later reads. Its writes run incoming packets through Unwrap, which strips the
 * wrapping that multicast copies travel in. The peer list is an immutable snapshot swapped as a
 * whole, so packet threads load it without the lock that setters take. Activate brings the inner
 * device up first, then adds the routes that lead such packets here.
 */
#include "tovekd/mesh/fanout.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "velmor/tun/checksum.h"

extern char** environ;

namespace tovek::tovekd::mesh {

namespace tun = velmor::tun;

namespace {

constexpr uint8_t kProtoUDP = 17;

// System chatter of the local network, never game traffic.
std::set<uint16_t> ignoredPorts() {
  return {67,     // DHCP server
          68,     // DHCP client
          137,    // NetBIOS name service
          138,    // NetBIOS datagram service
          1900,   // SSDP
          3702,   // WS-Discovery
          5353,   // multicast DNS
          5355};  // LLMNR
}

bool isIn(std::span<const Addr> set, const Addr& a) { return std::find(set.begin(), set.end(), a) != set.end(); }

size_t largestOf(std::span<const std::span<const uint8_t>> frags) {
  size_t n = 0;
  for (auto f : frags) n = std::max(n, f.size());
  return n;
}

// Targets that get an overlay copy: those that did not hear it on the LAN.
size_t overlayTargets(const std::vector<Addr>& peers, std::span<const Addr> onLan) {
  // Must skip exactly the peers that the copy loops skip, since the loops index `out` by this
  // count.
  return static_cast<size_t>(std::count_if(peers.begin(), peers.end(), [&](const Addr& a) { return !isIn(onLan, a); }));
}

}  // namespace

Addr Broadcast(const Prefix& p) {
  if (!p.IsValid() || !p.addr().Is4()) return Addr();
  uint32_t host = p.bits() >= 32 ? 0 : (~uint32_t{0} >> p.bits());
  return Addr::FromV4Uint32(p.addr().V4Uint32() | host);
}

// peers_ starts as an empty list, not null, so packets read before the first SetPeers simply
// expand to no copies.
Fanout::Fanout(const Prefix& network, Addr local, Logger log, std::unique_ptr<LanSender> lan,
               const velmor::Clock& clock)
    : local_(local),
      broadcast_(Broadcast(network)),
      ignore_(ignoredPorts()),
      peers_(std::make_shared<const Targets>()),
      log_(std::move(log)),
      lan_(std::move(lan)),
      clock_(clock) {}

void Fanout::SetPeers(std::span<const Addr> peers) {
  auto next = std::make_shared<Targets>();
  for (const Addr& a : peers) {
    // Our own address is left out, or each broadcast would also be addressed back to this machine.
    if (a != local_) next->addrs.push_back(a);
  }
  next->largest = std::make_unique<std::atomic<uint32_t>[]>(next->addrs.size());
  // Serialises the setters, so the list read as `prev` is still the current one when it is
  // replaced. Packet threads do not take this lock.
  std::lock_guard lk(peersMu_);
  // The sizes not yet taken stay with their targets (one raised meanwhile on the old list is lost).
  auto prev = peers_.Load();
  for (size_t i = 0; i < next->addrs.size(); ++i) {
    auto at = std::find(prev->addrs.begin(), prev->addrs.end(), next->addrs[i]);
    if (at == prev->addrs.end()) continue;
    auto size = prev->largest[static_cast<size_t>(at - prev->addrs.begin())].load(std::memory_order_relaxed);
    next->largest[i].store(size, std::memory_order_relaxed);
  }
  peers_.Store(std::move(next));
}

void Fanout::Targets::noteSent(size_t i, size_t size) const {
  auto& slot = largest[i];
  auto n = static_cast<uint32_t>(size);
  uint32_t cur = slot.load(std::memory_order_relaxed);
  // Raises the slot to the maximum without a lock. With 900 stored and 1200 sent, a thread that
  // stores 1300 first makes the exchange fail and reloads cur as 1300, which ends the loop with
  // the larger value kept.
  while (cur < n && !slot.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

std::vector<std::pair<Addr, uint32_t>> Fanout::TakeLargest() {
  auto t = peers_.Load();
  std::vector<std::pair<Addr, uint32_t>> out;
  out.reserve(t->addrs.size());
  for (size_t i = 0; i < t->addrs.size(); ++i) {
    // Reading and zeroing in one step means a size noted by another thread lands either in this
    // result or in the next one.
    out.emplace_back(t->addrs[i], t->largest[i].exchange(0, std::memory_order_relaxed));
  }
  return out;
}

void Fanout::SetTunnelLookup(TunnelLookup f) {
  auto next = f ? std::make_shared<const TunnelLookup>(std::move(f)) : nullptr;
  std::lock_guard lk(peersMu_);
  lookup_.Store(std::move(next));
}

uint16_t checksum(std::span<const uint8_t> b) { return tun::Checksum(b); }

// Takes the UDP length from the packet size, so it holds only for an unfragmented packet without
// trailing bytes. The addresses are read from the packet itself, so a new destination must be
// written before the call.
uint64_t pseudoHeaderSum(std::span<const uint8_t> pkt, size_t hl) {
  return tun::PseudoHeaderSum(pkt.subspan(12, 4), pkt.subspan(16, 4), kProtoUDP,
                              static_cast<uint32_t>(pkt.size() - hl));
}

// Needs a whole datagram with at least hl + 8 bytes, which Expand has checked. Both checksum
// fields are zeroed before summing, because each sum covers its own field.
void rewriteDst(std::span<uint8_t> pkt, size_t hl, Addr target) {
  auto t = target.As4();
  std::memcpy(&pkt[16], t.data(), 4);
  pkt[10] = pkt[11] = 0;
  tun::StoreBE16(&pkt[10], checksum(pkt.first(hl)));
  uint8_t* udp = &pkt[hl];
  if (udp[6] == 0 && udp[7] == 0) return;  // the sender used no checksum
  udp[6] = udp[7] = 0;
  uint16_t c = static_cast<uint16_t>(~tun::ChecksumFold(tun::ChecksumAdd(pkt.subspan(hl), pseudoHeaderSum(pkt, hl))));
  // In UDP over IPv4 a zero field means no checksum, so a computed zero is sent as its equivalent
  // 0xffff.
  tun::StoreBE16(udp + 6, c == 0 ? 0xffff : c);
}

// Pass leaves `out` untouched and the caller delivers the packet as it is. Copies means the
// original is consumed and `out` holds what replaces it, possibly nothing.
Expansion Fanout::Expand(std::span<const uint8_t> pkt, std::vector<std::vector<uint8_t>>& out) {
  if (pkt.size() < 20) return Expansion::Pass;
  if ((pkt[0] >> 4) != 4 || pkt[9] != kProtoUDP) return Expansion::Pass;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  size_t hl = size_t{pkt[0] & 0x0fu} * 4;
  if (hl < 20 || pkt.size() <= hl) return Expansion::Pass;
  // A whole datagram carries its UDP header; a later fragment may carry a few bytes only.
  bool fragment = (tun::LoadBE16(&pkt[6]) & 0x3fff) != 0;
  if (!fragment && (pkt.size() < 28 || pkt.size() < hl + 8)) return Expansion::Pass;
  // The checksums and lengths computed for the copies use the buffer size, so it must agree with
  // the header's total length.
  if (tun::LoadBE16(&pkt[2]) != pkt.size()) return Expansion::Pass;
  if (sourceOf(pkt) != local_) return Expansion::Pass;
  Addr dst = destinationOf(pkt);
  if (dst != kLimitedBroadcast && dst != broadcast_ && !dst.IsMulticast()) return Expansion::Pass;

  if (fragment) {
    if (fragments_.Add(pkt, hl, clock_.Now()) == FragmentCollector::Outcome::Complete) {
      return expandDatagram(fragments_.Completed(), out);
    }
    out.resize(0);  // held, or dropped for good
    return Expansion::Copies;
  }

  if (dst.IsMulticast()) {
    const std::span<const uint8_t> one[] = {pkt};
    return expandMulticast(one, out);
  }
  // The destination port sits two bytes into the UDP header, at bytes 22 and 23 behind a 20-byte
  // IP header.
  if (ignore_.contains(tun::LoadBE16(&pkt[hl + 2]))) {
    out.resize(0);
    return Expansion::Copies;
  }
  // One snapshot serves both the count and the loop, so a SetPeers in between cannot make them
  // disagree.
  auto peers = peers_.Load();
  std::span<const Addr> onLan;
  if (dst == kLimitedBroadcast && lan_) {
    const std::span<const uint8_t> one[] = {pkt};
    UdpDatagram d;
    if (describeDatagram(one, d)) onLan = sendToLan(d, peers->addrs);
  }
  // TODO: copies each broadcast per peer; fine for a room of a few players.
  out.resize(overlayTargets(peers->addrs, onLan));
  // k runs over copies and i over peers. With three peers, the second of them on the LAN, `out`
  // has two entries and the third peer fills out[1].
  size_t k = 0;
  for (size_t i = 0; i < peers->addrs.size(); ++i) {
    const Addr& target = peers->addrs[i];
    if (isIn(onLan, target)) continue;
    out[k].assign(pkt.begin(), pkt.end());
    rewriteDst(out[k++], hl, target);
    peers->noteSent(i, pkt.size());
  }
  // Counts broadcasts, not copies, and only those that produced at least one copy.
  if (!out.empty()) forwarded_.fetch_add(1, std::memory_order_relaxed);
  return Expansion::Copies;
}

// frags[0] must be the fragment with the UDP header, since the port is read from it.
Expansion Fanout::expandDatagram(std::span<const std::span<const uint8_t>> frags,
                                 std::vector<std::vector<uint8_t>>& out) {
  if (destinationOf(frags[0]).IsMulticast()) return expandMulticast(frags, out);
  out.resize(0);
  UdpDatagram d;
  if (!describeDatagram(frags, d)) return Expansion::Copies;  // no sound UDP header: nobody could use it
  auto first = frags[0];
  size_t hl = size_t{first[0] & 0x0fu} * 4;
  if (ignore_.contains(tun::LoadBE16(&first[hl + 2]))) return Expansion::Copies;
  auto peers = peers_.Load();
  std::span<const Addr> onLan;
  if (destinationOf(first) == kLimitedBroadcast && lan_) onLan = sendToLan(d, peers->addrs);
  // Every target gets every fragment: two fragments for three targets make six packets, grouped by
  // target.
  out.resize(overlayTargets(peers->addrs, onLan) * frags.size());
  // The size noted per peer is that of the largest single packet, not of the whole datagram:
  // fragments of 1500 and 400 bytes count as 1500.
  const size_t biggest = largestOf(frags);
  size_t k = 0;
  for (size_t i = 0; i < peers->addrs.size(); ++i) {
    const Addr& target = peers->addrs[i];
    if (isIn(onLan, target)) continue;
    for (auto f : frags) {
      out[k].resize(f.size());
      readdress(d, f, local_, target, out[k]);
      ++k;
    }
    peers->noteSent(i, biggest);
  }
  if (!out.empty()) forwarded_.fetch_add(1, std::memory_order_relaxed);
  return Expansion::Copies;
}

Expansion Fanout::expandMulticast(std::span<const std::span<const uint8_t>> frags,
                                  std::vector<std::vector<uint8_t>>& out) {
  out.resize(0);
  UdpDatagram d;
  if (!describeDatagram(frags, d)) return Expansion::Copies;
  auto first = frags[0];
  size_t hl = size_t{first[0] & 0x0fu} * 4;
  // A game group reaches the overlay only because its route leads here, which took it off the
  // LAN: the LAN gets its copy back. A player on the LAN still gets the overlay copy, since a
  // socket there joined the group on its own overlay device and never hears the LAN.
  if (lan_ && !isLanMulticast(destinationOf(first)) && lan_->Send(d)) {
    lanForwarded_.fetch_add(1, std::memory_order_relaxed);
  }
  // Tested after the LAN send, so a group packet to an ignored port can still return to the LAN
  // while staying out of the overlay.
  if (ignore_.contains(tun::LoadBE16(&first[hl + 2]))) return Expansion::Copies;
  auto peers = peers_.Load();
  out.resize(peers->addrs.size() * frags.size());
  const size_t biggest = largestOf(frags) + kWrapHeader;
  size_t k = 0;
  for (size_t i = 0; i < peers->addrs.size(); ++i) {
    for (auto f : frags) wrapMulticast(f, local_, peers->addrs[i], out[k++]);
    peers->noteSent(i, biggest);
  }
  if (!out.empty()) forwarded_.fetch_add(1, std::memory_order_relaxed);
  return Expansion::Copies;
}

// Changes no state of the Fanout, so several writing threads may call it at once.
Unwrapped Fanout::Unwrap(std::span<const uint8_t> pkt, std::span<const uint8_t>& inner) const {
  if (pkt.size() < 20 || pkt[9] != kProtoIPIP || (pkt[0] >> 4) != 4) return Unwrapped::NotWrapped;  // all but a few
  auto peers = peers_.Load();
  return unwrapMulticast(pkt, local_, peers->addrs, inner);
}

// Returns the peers taken to have heard the LAN copy. An empty result, as after a failed send,
// makes every peer get an overlay copy. The span views lanNeighbours_ and is good only until the
// next refresh.
std::span<const Addr> Fanout::sendToLan(const UdpDatagram& d, const std::vector<Addr>& peers) {
  auto net = lan_->Send(d);
  if (!net) return {};
  lanForwarded_.fetch_add(1, std::memory_order_relaxed);
  auto now = clock_.Now();
  // The lookups run again only when the LAN has changed or the list has reached kLanRefresh in
  // age, not for each broadcast.
  if (*net != neighboursNet_ || now - neighboursAt_ >= kLanRefresh) {
    neighboursNet_ = *net;
    neighboursAt_ = now;
    lanNeighbours_.clear();
    if (auto lookup = lookup_.Load()) {
      for (const Addr& p : peers) {
        velmor::AddrPort remote = (*lookup)(p);
        if (remote.IsValid() && net->Contains(remote.addr())) lanNeighbours_.push_back(p);
      }
    }
  }
  return lanNeighbours_;
}

tun::DeviceFactory Fanout::Wrap(tun::DeviceFactory f) {
  if (!f) f = tun::NewDeviceFromConfig;
  // Captures `this`, and the devices made keep a reference too, so the Fanout must outlive both
  // the factory and its devices.
  return [this, f = std::move(f)](velmor::config::C& c, Logger l, std::vector<Prefix> nets,
                                  int routines) -> Result<std::unique_ptr<tun::Device>> {
    auto d = f(c, std::move(l), std::move(nets), routines);
    if (!d) return d.error();
    return std::unique_ptr<tun::Device>(std::make_unique<fanoutDevice>(std::move(*d), *this));
  };
}

Error addBroadcastRoutes(const std::string& dev) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("ip route: {}: ", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  // "replace" also succeeds when the route already exists, as after a restart. The strings must
  // stay alive until the spawn, since args points into them.
  std::vector<std::string> argv = {"ip", "route", "replace", "255.255.255.255/32", "dev", dev};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    // posix_spawnp returns the error number itself, so rc is used here instead of errno.
    return Errorf("ip route: exec: \"ip\": {}: ", std::strerror(rc));
  }
  // The parent's write end is closed by now; otherwise the read loop would never see the end of
  // the output.
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is still read and thrown away, so the child cannot block on a full
    // pipe. The text may end slightly above 4096 bytes, at most 4095 + 1024.
    if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));  // enough to explain a failure
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Error();
  std::string why = WIFEXITED(st) ? fmt::format("exit status {}", WEXITSTATUS(st))
                                  : fmt::format("signal: {}", WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return Errorf("ip route: {}: {}", why, out);
}

Error fanoutDevice::Activate() {
  if (Error e = Device_->Activate()) return e;
  if (f_.lan() != nullptr) f_.lan()->SetOverlayDevice(Device_->Name());
  // A failed route is only a warning: ordinary overlay traffic works without it, so the device
  // still comes up.
  if (Error e = addBroadcastRoutes(Device_->Name())) {
    f_.log().Warn("could not route broadcasts into the overlay, LAN discovery may not work", {{"err", e}});
  }
  if (Error e = addMulticastRoutes(Device_->Name(), f_.local())) {
    f_.log().Warn("could not route multicast into the overlay, LAN discovery may not work", {{"err", e}});
  }
  return Error();
}

Result<size_t> fanoutDevice::Write(std::span<const uint8_t> pkt) {
  std::span<const uint8_t> inner;
  switch (f_.Unwrap(pkt, inner)) {
    case Unwrapped::NotWrapped:
      return Device_->Write(pkt);
    case Unwrapped::Inner:
      if (auto n = Device_->Write(inner); !n) return n;
      // Reports the full wrapped length, not the shorter inner one, so the caller sees its whole
      // packet as written.
      return pkt.size();
    case Unwrapped::Refused:
      break;
  }
  return pkt.size();  // dropped, as the firewall drops
}

// A batch without wrapped packets, the usual case, goes through unchanged and without building a
// list. Otherwise the untouched front part is copied and the rest is sorted packet by packet, in
// order.
Error fanoutDevice::WriteBatch(std::span<const std::span<const uint8_t>> pkts) {
  std::span<const uint8_t> inner;
  size_t i = 0;
  while (i < pkts.size() && f_.Unwrap(pkts[i], inner) == Unwrapped::NotWrapped) ++i;
  if (i == pkts.size()) return Device_->WriteBatch(pkts);
  // Several engine threads may write; each keeps its own list of what goes to the device.
  thread_local std::vector<std::span<const uint8_t>> batch;
  batch.assign(pkts.begin(), pkts.begin() + static_cast<ptrdiff_t>(i));
  for (; i < pkts.size(); ++i) {
    switch (f_.Unwrap(pkts[i], inner)) {
      case Unwrapped::NotWrapped:
        batch.push_back(pkts[i]);
        break;
      case Unwrapped::Inner:
        batch.push_back(inner);
        break;
      case Unwrapped::Refused:
        break;
    }
  }
  return batch.empty() ? Error() : Device_->WriteBatch(batch);
}

// Call only while next_ < count_. Resetting both to 0 after the last copy lets the next broadcast
// reuse the buffers from the start.
size_t fanoutDevice::takePending(std::span<uint8_t> buf) {
  const auto& p = pending_[next_++];
  size_t n = std::min(p.size(), buf.size());
  std::memcpy(buf.data(), p.data(), n);
  if (next_ == count_) next_ = count_ = 0;
  return n;
}

Result<size_t> fanoutDevice::Read(std::span<uint8_t> buf) {
  // An expansion may yield no copies, as for a held fragment or an ignored port; both indexes are
  // then equal again and the next packet is read.
  while (next_ == count_) {
    auto n = Device_->Read(buf);
    if (!n) return n;
    if (f_.Expand(buf.first(*n), pending_) == Expansion::Pass) return n;
    next_ = 0;
    count_ = pending_.size();
  }
  return takePending(buf);
}

// With room for four, suppose the device delivers three packets and the middle one is a broadcast
// for three peers. The first and third end up in slots 0 and 1, two copies fill slots 2 and 3, and
// the last copy waits for the next call.
Result<size_t> fanoutDevice::ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                       std::span<size_t> sizes) {
  size_t max = std::min(bufs.size(), sizes.size());
  for (;;) {
    size_t got = 0;
    while (next_ < count_ && got < max) {
      sizes[got] = takePending(bufs[got].subspan(offset));
      ++got;
    }
    if (got > 0) return got;  // never wait for more while copies are on hand
    auto n = Device_->ReadBatch(bufs.first(max), offset, sizes);
    if (!n) return n;
    // Keep what passes in place; a broadcast's copies queue behind the batch.
    size_t kept = 0;
    for (size_t i = 0; i < *n; ++i) {
      auto pkt = bufs[i].subspan(offset, sizes[i]);
      // Expands into a scratch list, because Expand resizes its output and would drop copies
      // queued by earlier packets of this batch.
      if (f_.Expand(pkt, expand_) == Expansion::Pass) {
        // kept never exceeds i, so moving a packet forward overwrites only a slot that has already
        // been handled.
        if (kept != i) std::memcpy(bufs[kept].data() + offset, pkt.data(), pkt.size());
        sizes[kept++] = sizes[i];
        continue;
      }
      for (auto& c : expand_) {
        if (count_ == pending_.size()) pending_.emplace_back();
        std::swap(pending_[count_++], c);  // no copy: the buffers trade places
      }
    }
    while (next_ < count_ && kept < max) {
      sizes[kept] = takePending(bufs[kept].subspan(offset));
      ++kept;
    }
    // When the whole batch was swallowed without copies, the loop reads again rather than
    // returning an empty batch.
    if (kept > 0) return kept;
  }
}

}  // namespace tovek::tovekd::mesh
