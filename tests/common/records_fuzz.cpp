// Fuzzes the JSON records of the coordination API and the control socket, and RFC 3339 times:
// whatever decodes must encode and decode again to the same record, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/api.h"
#include "common/ipc.h"

namespace {

template <class T>
void roundTrip(const tovek::Json& j) {
  T first{};
  if (FromJSON(j, first)) return;
  std::string text = tovek::MarshalJSON(ToJSON(first));
  T second{};
  if (tovek::Error e = tovek::UnmarshalJSON(text, second)) std::abort();
  if (!(first == second)) std::abort();
  if (tovek::MarshalJSON(ToJSON(second)) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto t = tovek::ParseRFC3339(in)) {
    auto back = tovek::ParseRFC3339(tovek::FormatRFC3339(*t));
    if (!back || !(*back == *t) || back->Offset() != t->Offset()) std::abort();
  }

  auto j = tovek::ParseJSON(in);
  if (!j) return 0;
  roundTrip<tovek::api::ClientConfig>(*j);
  roundTrip<tovek::api::EnrollResponse>(*j);
  roundTrip<tovek::api::PeersResponse>(*j);
  roundTrip<tovek::api::OAuthToken>(*j);
  roundTrip<tovek::ipc::LoginRequest>(*j);
  roundTrip<tovek::ipc::Status>(*j);
  return 0;
}
