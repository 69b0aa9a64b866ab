/*
 * Reads the handshake settings into a HandshakeConfig and corrects values below their range; large
 * retry counts pass unchanged, since the manager limits its own wheel horizon.
 */
#include "velmor/handshake_manager/handshake_config.h"

namespace tovek::velmor {

HandshakeConfig HandshakeConfig::FromConfig(const Logger& l, const config::C& c) {
  HandshakeConfig h;
  h.tryInterval = c.GetDuration("handshakes.try_interval", kDefaultHandshakeTryInterval);
  if (h.tryInterval <= std::chrono::nanoseconds::zero()) {
    l.Warn("handshakes.try_interval must be positive, using the default",
           {{"try_interval", c.GetString("handshakes.try_interval", "")}});
    h.tryInterval = kDefaultHandshakeTryInterval;
  }
  h.retries = c.GetInt("handshakes.retries", kDefaultHandshakeRetries);
  // With 0 retries, handleOutbound's first call for an entry already times it out, before any
  // packet is built.
  if (h.retries < 0) h.retries = 0;
  h.triggerBuffer = c.GetUint32("handshakes.trigger_buffer", kDefaultHandshakeTriggerBuffer);
  h.messageMetrics = c.GetBool("stats.message_metrics", false);
  return h;
}

}  // namespace tovek::velmor
