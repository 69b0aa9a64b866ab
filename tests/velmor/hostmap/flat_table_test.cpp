// The host map's open-addressing table against std::unordered_map under random inserts,
// overwrites and erases, with hashes that crowd many keys onto a few home slots so that probes
// wrap around the end and erases shift long runs back.
#include "velmor/hostmap/flat_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>

namespace tovek::velmor {
namespace {

struct FewHomes {
  size_t operator()(uint32_t k) const noexcept { return k % 3; }
};
// This hash times the table's multiplier is all ones: the key's home is the last slot, so its run
// wraps around the end.
constexpr size_t kLastSlot = 0x0e217c1e66c88cc3ull;
struct AllAtTheLastSlot {
  size_t operator()(uint32_t) const noexcept { return kLastSlot; }
};
// Runs from the last slot meet those from the first (hash 0), across the end.
struct TheLastAndTheFirstSlot {
  size_t operator()(uint32_t k) const noexcept { return k % 2 ? kLastSlot : 0; }
};

template <class Hash>
void matchesUnorderedMap(uint32_t keySpace, int ops) {
  FlatTable<uint32_t, int, Hash> t;
  std::unordered_map<uint32_t, int> want;
  std::mt19937 rng(keySpace);
  for (int n = 0; n < ops; ++n) {
    uint32_t k = rng() % keySpace;
    switch (rng() % 3) {
      case 0:
        t[k] = n;
        want[k] = n;
        break;
      case 1:
        EXPECT_EQ(t.Erase(k), want.erase(k) == 1);
        break;
      default: {
        const int* got = std::as_const(t).Find(k);
        auto it = want.find(k);
        ASSERT_EQ(got != nullptr, it != want.end()) << "key " << k << " after " << n << " operations";
        if (got) {
          EXPECT_EQ(*got, it->second);
        }
      }
    }
    ASSERT_EQ(t.size(), want.size());
  }
  std::map<uint32_t, int> seen;
  t.ForEach([&](uint32_t k, int v) { EXPECT_TRUE(seen.emplace(k, v).second); });
  const std::map<uint32_t, int> wantSorted(want.begin(), want.end());
  EXPECT_EQ(seen, wantSorted);
  for (const auto& [k, v] : want) EXPECT_TRUE(t.Erase(k));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.Find(0), nullptr);
}

TEST(FlatTable, MatchesAnUnorderedMap) {
  matchesUnorderedMap<std::hash<uint32_t>>(5000, 40000);  // spread keys, growth to thousands
  matchesUnorderedMap<std::hash<uint32_t>>(40, 20000);    // a small table filling and emptying
  matchesUnorderedMap<FewHomes>(200, 20000);              // long runs crossing each other
  matchesUnorderedMap<AllAtTheLastSlot>(60, 20000);       // one run, wrapping around the end
  matchesUnorderedMap<TheLastAndTheFirstSlot>(60, 20000); // entries that stay put across the end
}

TEST(FlatTable, AnEmptiedTableStartsAfresh) {
  FlatTable<uint32_t, int> t;
  for (uint32_t k = 0; k < 1000; ++k) t[k] = 1;
  for (uint32_t k = 0; k < 1000; ++k) t.Erase(k);
  FlatTable<uint32_t, int>().swap(t);
  EXPECT_FALSE(t.Erase(3));
  EXPECT_EQ(t.Find(3), nullptr);
  t[3] = 4;
  EXPECT_EQ(*t.Find(3), 4);
}

}  // namespace
}  // namespace tovek::velmor
