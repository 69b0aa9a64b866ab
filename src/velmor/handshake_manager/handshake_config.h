// Settings of the handshake manager, read once when the engine is assembled.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/logger.h"
#include "velmor/config/config.h"

namespace tovek::velmor {

inline constexpr std::chrono::milliseconds kDefaultHandshakeTryInterval{100};
inline constexpr int64_t kDefaultHandshakeRetries = 10;
inline constexpr uint32_t kDefaultHandshakeTriggerBuffer = 64;
// Packets held per pending tunnel until it comes up.
inline constexpr size_t kMaxCachedPackets = 100;

struct HandshakeConfig {
  std::chrono::nanoseconds tryInterval = kDefaultHandshakeTryInterval;  // handshakes.try_interval
  int64_t retries = kDefaultHandshakeRetries;                           // handshakes.retries
  uint32_t triggerBuffer = kDefaultHandshakeTriggerBuffer;              // handshakes.trigger_buffer
  bool messageMetrics = false;                                          // stats.message_metrics

  // A try interval that is not positive would stop the retry schedule (its wheel needs a
  // positive tick): it falls back to the default with a warning. Negative retries count as 0.
  static HandshakeConfig FromConfig(const Logger& l, const config::C& c);
};

}  // namespace tovek::velmor
