// One packet reader's private view of the host map: the tunnels it looked up lately, kept with
// their references, and good for as long as the host map has not changed since.
//
// A lookup through the host map takes its read lock and copies a reference: four locked
// operations, and when two readers look up the same tunnel its reference count bounces between
// their cores. Tunnels change rarely (a handshake, a close, a new primary) while every datagram
// looks one up, so each reader keeps the answers it got, in a small two-way set-associative
// table, and checks with one load of the host map's version that nothing changed since. A hit
// takes no lock and writes nothing that another thread reads; any change to the host map empties
// the table at the reader's next lookup.
//
// Owned and used by one thread. The references it returns stay valid until that thread's next
// lookup or `Flush`; a caller that keeps a tunnel longer copies the pointer. Misses (unknown
// indexes, addresses without a tunnel) are not kept, so a stream of unknown indexes from the
// network costs what the host map's own lookup costs and displaces nothing. A tunnel deleted from
// the host map stays alive here until this reader's next lookup.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "velmor/hostmap/hostmap.h"

namespace tovek::velmor {

class HostMapReader {
 public:
  // Sets of two entries per table; 2 048 sets hold 1 000 busy tunnels with hardly a conflict.
  static constexpr size_t kSets = 2048;

  explicit HostMapReader(const HostMap& hm);
  HostMapReader(const HostMapReader&) = delete;
  HostMapReader& operator=(const HostMapReader&) = delete;

  // As HostMap::QueryIndex and QueryVpnAddr; a null pointer when the host map has none.
  const HostInfoPtr& QueryIndex(uint32_t index);
  const HostInfoPtr& QueryVpnAddr(const Addr& vpnAddr);
  // Drops every kept reference (the reader is going idle, or its owner wants tunnels freed now).
  void Flush();

 private:
  template <class K>
  struct entry {
    K key{};
    HostInfoPtr h;  // null: the entry is empty
  };
  template <class K>
  using set = std::array<entry<K>, 2>;  // [0] is the more recently used

  // Empties both tables when the host map moved on since they were filled.
  void revalidate() {
    uint64_t v = hm_.Version();
    if (v != version_) {
      Flush();
      version_ = v;
    }
  }
  template <class K, class Eq>
  static const HostInfoPtr* find(set<K>& s, const K& key, Eq eq);
  template <class K>
  static const HostInfoPtr& keep(set<K>& s, const K& key, HostInfoPtr h);

  const HostMap& hm_;
  uint64_t version_;
  std::unique_ptr<set<uint32_t>[]> byIndex_;
  std::unique_ptr<set<Addr>[]> byAddr_;
};

}  // namespace tovek::velmor
