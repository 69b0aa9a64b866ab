#include "velmor/tunnel/connection_state.h"

#include <nlohmann/json.hpp>

#include "velmor/cert/ca_pool.h"
#include "velmor/cert/cert.h"
#include "velmor/header/header.h"

namespace tovek::velmor::noise {

const Error ErrAlreadySeen = Error::Sentinel("already seen");

namespace {
const Error errPacketTooShort = Error::Sentinel("packet too short");
}

ConnectionState::ConnectionState(std::unique_ptr<CipherState> eKey_, std::unique_ptr<CipherState> dKey_,
                                 std::shared_ptr<const cert::Certificate> myCert_,
                                 std::shared_ptr<const cert::CachedCertificate> peerCert_, bool initiator_,
                                 uint64_t messageIndex)
    : eKey(std::move(eKey_)),
      dKey(std::move(dKey_)),
      myCert(std::move(myCert_)),
      peerCert(std::move(peerCert_)),
      initiator(initiator_),
      messageCounter(messageIndex),
      window(kReplayWindow) {
  Logger quiet;
  for (uint64_t i = 1; i <= messageIndex && i < kReplayWindow; ++i) window.Update(quiet, i);
}

std::pair<uint64_t, bool> ConnectionState::NextMessageCounter() {
  // Once at the limit, refuse without touching the counter: no add means no overshoot that a
  // reader of MessageCounter could see, and no write to a cache line every sender shares.
  if (messageCounter.load(std::memory_order_relaxed) >= kMaxMessageCounter) return {kMaxMessageCounter, false};
  uint64_t c = messageCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (c < kMaxMessageCounter) return {c, true};
  // Senders that raced past the limit all land here; pulling the counter back to the limit can
  // never re-expose a usable value, because every value below it has already been handed out.
  messageCounter.store(kMaxMessageCounter, std::memory_order_relaxed);
  return {kMaxMessageCounter, false};
}

Error ConnectionState::checkAndOpen(const Logger& l, uint64_t counter, std::span<uint8_t> out,
                                    std::span<const uint8_t> ad, std::span<const uint8_t> ct,
                                    std::span<uint8_t, kNonceSize> nb, std::span<uint8_t>* plain) {
  {
    std::lock_guard lock(mu);
    if (!window.Check(l, counter)) return ErrAlreadySeen;
  }
  // Decryption runs without the lock so receivers of one tunnel work in parallel.
  auto r = dKey->DecryptDanger(out, ad, counter, ct, nb);
  if (!r) return r.error();
  {
    std::lock_guard lock(mu);
    if (!window.Update(l, counter)) return ErrAlreadySeen;
  }
  if (plain) *plain = *r;
  return {};
}

Result<std::span<uint8_t>> ConnectionState::Decrypt(const Logger& l, uint64_t counter, std::span<uint8_t> out,
                                                    std::span<const uint8_t> packet,
                                                    std::span<uint8_t, kNonceSize> nb) {
  if (packet.size() < header::kLen) return errPacketTooShort;
  std::span<uint8_t> plain;
  if (auto err = checkAndOpen(l, counter, out, packet.first(header::kLen), packet.subspan(header::kLen), nb, &plain)) {
    return err;
  }
  return plain;
}

Error ConnectionState::VerifyRelay(const Logger& l, uint64_t counter, std::span<const uint8_t> packet,
                                   std::span<uint8_t, kNonceSize> nb) {
  const size_t overhead = dKey->Overhead();
  if (packet.size() < overhead) return errPacketTooShort;
  const size_t adLen = packet.size() - overhead;
  return checkAndOpen(l, counter, {}, packet.first(adLen), packet.subspan(adLen), nb, nullptr);
}

cert::Curve ConnectionState::Curve() const { return myCert->Curve(); }

Result<std::string> ConnectionState::MarshalJSON() const {
  nlohmann::json cert = nullptr;
  if (peerCert && peerCert->Certificate) {
    auto j = peerCert->Certificate->MarshalJSON();
    if (!j) return j.error();
    cert = nlohmann::json::parse(*j, nullptr, false);
    if (cert.is_discarded()) return Error::New("certificate JSON does not parse");
  }
  nlohmann::json out = {{"certificate", std::move(cert)},
                        {"initiator", initiator},
                        {"message_counter", messageCounter.load(std::memory_order_relaxed)}};
  return out.dump();
}

}  // namespace tovek::velmor::noise
