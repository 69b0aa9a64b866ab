// The cipher states, counters and replay window of one established tunnel.
//
// Built once when a handshake completes and shared by every task that sends or receives on the
// tunnel. Sending tasks take counters with one atomic add (`NextMessageCounter`) and seal with
// `eKey` concurrently. Receiving tasks check the window under `mu`, decrypt without it, and record
// the counter under `mu` again, so several of them may decrypt packets of one tunnel in parallel;
// the second step refuses a counter that another task recorded meanwhile. Nothing here allocates
// per packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/logger.h"
#include "velmor/noise/cipher_state.h"
#include "velmor/util/bits.h"

namespace tovek::velmor::cert {
enum class Curve : int32_t;
class Certificate;
struct CachedCertificate;
}  // namespace tovek::velmor::cert

namespace tovek::velmor::noise {

inline constexpr uint64_t kReplayWindow = 1024;

extern const Error ErrAlreadySeen;  // "already seen"; compared by identity

class ConnectionState {
 public:
  // `messageIndex` is the number of handshake messages, which used the counters 1..messageIndex:
  // the send counter starts there and those counters count as seen. Must be below the window.
  ConnectionState(std::unique_ptr<CipherState> eKey, std::unique_ptr<CipherState> dKey,
                  std::shared_ptr<const cert::Certificate> myCert,
                  std::shared_ptr<const cert::CachedCertificate> peerCert, bool initiator, uint64_t messageIndex);

  // The next counter to send with, and whether it may be used. Once the limit is reached every
  // later call is refused (false) and the counter stays at kMaxMessageCounter: no counter below
  // the limit is ever handed out twice, however many senders race across it. Lock-free and
  // allocation-free; a refused packet is the caller's to drop and count.
  std::pair<uint64_t, bool> NextMessageCounter();
  // Whether the send counter has reached its limit; connection upkeep tears such tunnels down.
  bool CounterExhausted() const { return messageCounter.load(std::memory_order_relaxed) >= kMaxMessageCounter; }
  // True for exactly one caller once NextMessageCounter has refused a counter, so the packet
  // path logs the exhaustion once per tunnel instead of once per packet.
  bool TakeExhaustionNotice() {
    return CounterExhausted() && !exhaustionNoticed.exchange(true, std::memory_order_relaxed);
  }

  // Opens a whole received packet (16-byte header as associated data, then ciphertext and tag)
  // into `out` (room for packet.size() - 32 bytes; may alias the packet after its header).
  // Replays and counters behind the window give ErrAlreadySeen; a bad tag gives the AEAD's error
  // and leaves the window untouched.
  Result<std::span<uint8_t>> Decrypt(const Logger& l, uint64_t counter, std::span<uint8_t> out,
                                     std::span<const uint8_t> packet, std::span<uint8_t, kNonceSize> nb);
  // Authenticates a relayed packet whose last 16 bytes are a tag over everything before them.
  Error VerifyRelay(const Logger& l, uint64_t counter, std::span<const uint8_t> packet,
                    std::span<uint8_t, kNonceSize> nb);

  // The local certificate's curve.
  cert::Curve Curve() const;
  // {"certificate": <peer certificate>, "initiator": .., "message_counter": ..}
  Result<std::string> MarshalJSON() const;
  uint64_t MessageCounter() const { return messageCounter.load(std::memory_order_relaxed); }

  const std::unique_ptr<CipherState> eKey;  // sending
  const std::unique_ptr<CipherState> dKey;  // receiving
  const std::shared_ptr<const cert::Certificate> myCert;
  const std::shared_ptr<const cert::CachedCertificate> peerCert;
  const bool initiator;

 private:
  Error checkAndOpen(const Logger& l, uint64_t counter, std::span<uint8_t> out, std::span<const uint8_t> ad,
                     std::span<const uint8_t> ct, std::span<uint8_t, kNonceSize> nb,
                     std::span<uint8_t>* plain);

  std::atomic<uint64_t> messageCounter;  // last counter used for sending
  std::atomic<bool> exhaustionNoticed{false};
  mutable std::mutex mu;
  Bits window;  // guarded by mu
};

}  // namespace tovek::velmor::noise
