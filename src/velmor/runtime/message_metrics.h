// Counters of overlay messages by type and subtype, received (rx) and sent (tx).
//
// Built once by the engine; the packet path bumps them from every reader task (relaxed atomic
// adds, no lock, no allocation). The full form has a counter per known (type, subtype) plus
// "other", "invalid" and "exhausted" counters; the reduced form (the default) counts only
// receive errors, and every other count is a no-op.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "velmor/header/header.h"
#include "velmor/util/metrics.h"

namespace tovek::velmor {

class MessageMetrics {
 public:
  // `full` is stats.message_metrics.
  MessageMetrics(metrics::Registry& reg, bool full);

  void Rx(header::MessageType t, header::MessageSubType s) { count(rx, rxUnknown, t, s); }
  void Tx(header::MessageType t, header::MessageSubType s) { count(tx, txUnknown, t, s); }
  void RxInvalid() {
    if (rxInvalid) rxInvalid->Inc();
  }
  void TxExhausted() {
    if (txExhausted) txExhausted->Inc();
  }

 private:
  static constexpr size_t kTypes = 6;     // 0..5 have slots; 6 (control) counts as other
  static constexpr size_t kSubtypes = 2;  // only the test type uses subtype 1
  using Table = std::array<std::array<metrics::Counter*, kSubtypes>, kTypes>;

  static void count(const Table& tbl, metrics::Counter* unknown, header::MessageType t, header::MessageSubType s) {
    metrics::Counter* c = (t < kTypes && s < kSubtypes) ? tbl[t][s] : nullptr;
    if (c == nullptr) c = unknown;
    if (c != nullptr) c->Inc();
  }
  metrics::Counter* reg(metrics::Registry& r, const char* name);

  std::vector<std::shared_ptr<metrics::Counter>> owned;  // keeps the raw pointers below valid
  Table rx{};
  Table tx{};
  metrics::Counter* rxUnknown = nullptr;
  metrics::Counter* txUnknown = nullptr;
  metrics::Counter* rxInvalid = nullptr;
  metrics::Counter* txExhausted = nullptr;
};

}  // namespace tovek::velmor
