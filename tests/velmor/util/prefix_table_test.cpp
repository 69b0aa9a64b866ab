/*
 * Checks prefix lookup tables: a Builder collects prefixes with values, and Build turns them into
 * a table that the tests then query. Fixed tables cover longest match, replacement, exact lookup
 * and the order of visiting. A randomised test then compares Lookup and VisitContaining with a
 * linear scan over the same prefixes, using Prefix::Contains as the rule for a match.
 */
#include "velmor/util/prefix_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tovek::velmor {
namespace {

PrefixTable<std::string> build(std::initializer_list<std::pair<const char*, const char*>> rows) {
  PrefixTable<std::string>::Builder b;
  for (auto& [p, v] : rows) b.Insert(Prefix::MustParse(p), v);
  return b.Build();
}

TEST(PrefixTable, FindsTheLongestMatch) {
  auto t = build({{"0.0.0.0/0", "default"},
                  {"10.0.0.0/8", "ten"},
                  {"10.1.0.0/16", "ten-one"},
                  {"10.1.2.3/32", "host"},
                  {"10.1.255.0/24", "last-24"},
                  {"192.168.0.0/16", "home"},
                  {"255.255.255.255/32", "bcast"},
                  {"::/0", "v6-default"},
                  {"2001:db8::/32", "doc"},
                  {"::ffff:0:0/96", "mapped"}});
  struct Case {
    const char* addr;
    const char* want;  // nullptr: no match
  };
  const Case kCases[] = {
      {"10.1.2.3", "host"},          {"10.1.2.4", "ten-one"},     {"10.1.255.9", "last-24"},
      {"10.2.0.0", "ten"},           {"10.255.255.255", "ten"},   {"9.255.255.255", "default"},
      {"11.0.0.0", "default"},       {"192.168.7.7", "home"},     {"255.255.255.255", "bcast"},
      {"255.255.255.254", "default"}, {"0.0.0.0", "default"},     {"2001:db8::1", "doc"},
      {"2001:db9::1", "v6-default"}, {"::ffff:10.1.2.3", "mapped"}, {"fe80::1%eth0", "v6-default"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << kCases[i].addr);
    const std::string* got = t.Lookup(Addr::MustParse(kCases[i].addr));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, kCases[i].want);
  }
  EXPECT_EQ(t.Lookup(Addr()), nullptr);
  auto onlyV4 = build({{"10.0.0.0/8", "ten"}});
  EXPECT_EQ(onlyV4.Lookup(Addr::MustParse("::ffff:10.0.0.1")), nullptr) << "mapped addresses are IPv6";
  EXPECT_EQ(onlyV4.Lookup(Addr::MustParse("11.0.0.1")), nullptr);
  EXPECT_EQ(PrefixTable<int>().Lookup(Addr::V4(1, 2, 3, 4)), nullptr);
}

TEST(PrefixTable, MasksReplacesAndVisitsContainingPrefixes) {
  PrefixTable<int>::Builder b;
  b.Insert(Prefix::MustParse("10.42.0.7/16"), 1);  // stored as 10.42.0.0/16
  b.Insert(Prefix::MustParse("10.42.0.0/16"), 2);  // replaces it
  b.Insert(Prefix::MustParse("10.0.0.0/8"), 3);
  b.Insert(Prefix::MustParse("10.42.1.0/24"), 4);
  b.Insert(Prefix(), 5);  // ignored
  auto t = b.Build();
  EXPECT_EQ(t.Size(), 3u);
  ASSERT_NE(t.Get(Prefix::MustParse("10.42.9.9/16")), nullptr);
  EXPECT_EQ(*t.Get(Prefix::MustParse("10.42.0.0/16")), 2);
  EXPECT_EQ(t.Get(Prefix::MustParse("10.42.0.0/17")), nullptr);

  std::vector<std::string> seen;
  t.VisitContaining(Addr::MustParse("10.42.1.1"), [&](const Prefix& p, int v) {
    seen.push_back(p.String() + "=" + std::to_string(v));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"10.42.1.0/24=4", "10.42.0.0/16=2", "10.0.0.0/8=3"}));
  int calls = 0;
  // The callback returns true for the /24 and false for the /16, which ends the visit before the
  // /8 and makes VisitContaining return false.
  EXPECT_FALSE(t.VisitContaining(Addr::MustParse("10.42.1.1"), [&](const Prefix&, int) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);

  // A changed copy leaves the original as it was.
  PrefixTable<int>::Builder b2(t);
  b2.Remove(Prefix::MustParse("10.0.0.0/8"));
  auto t2 = b2.Build();
  EXPECT_EQ(t2.Lookup(Addr::MustParse("10.1.1.1")), nullptr);
  EXPECT_EQ(*t.Lookup(Addr::MustParse("10.1.1.1")), 3);

  PrefixSet::Builder sb;
  sb.Insert(Prefix::MustParse("10.42.0.7/32"));
  auto s = sb.Build();
  EXPECT_TRUE(s.Contains(Addr::MustParse("10.42.0.7")));
  EXPECT_FALSE(s.Contains(Addr::MustParse("10.42.0.8")));
}

// Reference: the longest of all stored prefixes that contain the address, by linear scan.
template <class Gen>
Prefix randomPrefix(Gen& rng, bool v6) {
  if (!v6) {
    // Few distinct top bytes so that prefixes nest often.
    uint32_t a = (static_cast<uint32_t>(rng() % 4 + 10) << 24) | static_cast<uint32_t>(rng() & 0xffffff);
    return Addr::FromV4Uint32(a).ToPrefix(static_cast<int>(rng() % 33)).value();
  }
  std::array<uint8_t, 16> b{};
  b[0] = 0x20;
  // The first group is just 2000, 2001 or 2002, so short IPv6 prefixes nest as the IPv4 ones do.
  b[1] = static_cast<uint8_t>(rng() % 3);
  for (int i = 2; i < 16; ++i) b[i] = static_cast<uint8_t>(rng());
  return Addr::From16(b).ToPrefix(static_cast<int>(rng() % 129)).value();
}

TEST(PrefixTable, MatchesLinearScanOnRandomTables) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    // Large tables exercise the top-16-bit index as well.
    size_t n = seed % 3 == 0 ? 2000 : 1 + rng() % 200;
    PrefixTable<int>::Builder b;
    std::vector<std::pair<Prefix, int>> all;
    for (size_t i = 0; i < n; ++i) {
      Prefix p = randomPrefix(rng, rng() % 4 == 0);
      b.Insert(p, static_cast<int>(i));
      // A later insert replaces an equal prefix in the table, so the old row must leave the
      // reference as well, or the size and the expected values would differ.
      all.erase(std::remove_if(all.begin(), all.end(), [&](auto& e) { return e.first == p; }), all.end());
      all.emplace_back(p, static_cast<int>(i));
    }
    auto t = b.Build();
    ASSERT_EQ(t.Size(), all.size());
    for (int q = 0; q < 1500; ++q) {
      Addr a;
      if (q % 3 == 0) {
        // Probe the edges of stored prefixes, where off-by-one faults live.
        auto& p = all[rng() % all.size()].first;
        a = rng() % 2 ? p.addr() : p.addr().Prev();
        if (rng() % 2) {
          Addr last = p.addr();
          auto bytes = last.As16();
          int off = last.Is4() ? 96 : 0;
          for (int bit = off + p.bits(); bit < 128; ++bit) bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
          last = last.Is4() ? Addr::From4({bytes[12], bytes[13], bytes[14], bytes[15]}) : Addr::From16(bytes);
          a = rng() % 2 ? last : last.Next();
        }
        if (!a.IsValid()) continue;
      } else {
        a = randomPrefix(rng, q % 4 == 0).addr();
      }
      const std::pair<Prefix, int>* best = nullptr;
      for (auto& e : all) {
        // Two prefixes of one length that contain the same address cover the same network, and
        // repeats were erased above, so no tie needs breaking. The pointer refers into all, which
        // must not change while it is used.
        if (e.first.Contains(a) && (!best || e.first.bits() > best->first.bits())) best = &e;
      }
      const int* got = t.Lookup(a);
      if (!best) {
        ASSERT_EQ(got, nullptr) << a.String();
        continue;
      }
      ASSERT_NE(got, nullptr) << a.String();
      ASSERT_EQ(*got, best->second) << a.String() << " want " << best->first.String();
      // Visiting yields every containing prefix, longest first.
      std::vector<int> chain, want;
      t.VisitContaining(a, [&](const Prefix& p, int) {
        chain.push_back(p.bits());
        return true;
      });
      for (auto& e : all) {
        if (e.first.Contains(a)) want.push_back(e.first.bits());
      }
      // Sorting through reverse iterators puts the longest first. Comparing lengths is enough,
      // since an address has at most one containing network of each length.
      std::sort(want.rbegin(), want.rend());
      ASSERT_EQ(chain, want) << a.String();
    }
  }
}

}  // namespace
}  // namespace tovek::velmor
