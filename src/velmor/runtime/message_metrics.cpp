/*
 * Registers the message counters and fills the header's lookup tables with raw pointers to them. A
 * slot left null has no counter of its own: count() then falls back to the unknown counter, which
 * is null too in the reduced form, so nothing is counted.
 */
#include "velmor/runtime/message_metrics.h"

#include <fmt/format.h>

namespace tovek::velmor {

// The shared pointer goes into `owned` first, which keeps the returned raw pointer valid as long
// as this object lives.
metrics::Counter* MessageMetrics::reg(metrics::Registry& r, const char* name) {
  owned.push_back(r.GetOrRegisterCounter(name));
  return owned.back().get();
}

MessageMetrics::MessageMetrics(metrics::Registry& r, bool full) {
  if (!full) {
    rx[header::kRecvError][0] = reg(r, "messages.rx.recv_error");
    tx[header::kRecvError][0] = reg(r, "messages.tx.recv_error");
    return;
  }
  struct slot {
    header::MessageType t;
    header::MessageSubType s;
    const char* name;
  };
  constexpr slot kSlots[] = {
      {header::kHandshake, header::kHandshakeIXPSK0, "handshake_ixpsk0"},
      {header::kRecvError, 0, "recv_error"},
      {header::kLightHouse, 0, "lighthouse"},
      {header::kTest, header::kTestRequest, "test_request"},
      {header::kTest, header::kTestReply, "test_response"},
      {header::kCloseTunnel, 0, "close_tunnel"},
  };
  for (const auto& s : kSlots) {
    rx[s.t][s.s] = reg(r, fmt::format("messages.rx.{}", s.name).c_str());
    tx[s.t][s.s] = reg(r, fmt::format("messages.tx.{}", s.name).c_str());
  }
  rxUnknown = reg(r, "messages.rx.other");
  txUnknown = reg(r, "messages.tx.other");
  rxInvalid = reg(r, "messages.rx.invalid");
  txExhausted = reg(r, "messages.tx.exhausted");
}

}  // namespace tovek::velmor
