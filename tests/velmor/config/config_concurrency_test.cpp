// Readers on several threads use the getters while another thread reloads: every read must see
// one whole document, never a mix of two. Also built under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "velmor/config/config.h"

namespace tovek::velmor::config {
namespace {

std::string doc(int i) {
  // Every key of document i carries i, so a mixed tree would show two numbers.
  return "gen: " + std::to_string(i) + "\nnested: {gen: " + std::to_string(i) + ", list: [" + std::to_string(i) +
         "]}\nname: doc" + std::to_string(i) + "\n";
}

TEST(CConcurrency, ReadersSeeWholeTreesWhileReloading) {
  C c{Logger()};
  ASSERT_FALSE(c.LoadString(doc(0)));
  std::atomic<int> callbacks{0};
  c.RegisterReloadCallback([&](C& cc) {
    // Runs under the reload lock; the tree it sees is the one just published.
    EXPECT_EQ(cc.GetInt("gen", -1), cc.GetInt("nested.gen", -2));
    callbacks.fetch_add(1);
  });

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!stop.load()) {
        auto tree = c.Settings();
        int64_t gen = std::stoll(tree->at("gen").String());
        const Value* nested = tree->at("nested").Find("gen");
        if (nested == nullptr || nested->String() != std::to_string(gen) ||
            tree->at("name").String() != "doc" + std::to_string(gen)) {
          mixed.fetch_add(1);
        }
        if (gen < last) mixed.fetch_add(1);  // trees are published in order
        last = gen;
        // The plain getters too: each call sees some whole tree.
        int64_t g = c.GetInt("nested.gen", -1);
        if (g < 0 || c.GetStringSlice("nested.list", {}).size() != 1 || !c.IsSet("name")) mixed.fetch_add(1);
        (void)c.HasChanged("gen");
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 1000; ++i) ASSERT_FALSE(c.ReloadConfigString(doc(i)));
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(callbacks.load(), 1000);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(c.GetInt("gen", -1), 1000);
}

}  // namespace
}  // namespace tovek::velmor::config
