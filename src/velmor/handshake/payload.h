// The handshake payload: an outer message whose field 1 holds the details (certificate in its
// handshake form, both tunnel indexes, the sender's clock and the certificate version).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace tovek::velmor::handshake {

struct Details {
  std::vector<uint8_t> Cert;    // 1, handshake form
  uint32_t InitiatorIndex = 0;  // 2
  uint32_t ResponderIndex = 0;  // 3
  uint64_t Time = 0;            // 5, Unix nanoseconds
  uint32_t CertVersion = 0;     // 8

  friend bool operator==(const Details&, const Details&) = default;
};

extern const Error ErrInvalidHandshakeMessage;  // "invalid handshake message"
extern const Error ErrInvalidHandshakeDetails;  // "invalid handshake details"

// Appends the encoded payload to `out`. Details are always written; zero fields are left out.
void MarshalPayload(const Details& d, std::vector<uint8_t>& out);
// Decodes a payload. Unknown fields are skipped, a repeated field keeps its last value and a
// repeated details message merges into the same details.
tovek::Result<Details> UnmarshalPayload(std::span<const uint8_t> in);

}  // namespace tovek::velmor::handshake
