#include "velmor/lighthouse/lighthouse.h"

namespace tovek::velmor {

struct Lighthouse::Impl {
  bool amLighthouse = false;
};

Lighthouse::Lighthouse() : impl(std::make_unique<Impl>()) {}
Lighthouse::~Lighthouse() = default;

Result<std::unique_ptr<Lighthouse>> Lighthouse::New(const Context&, Logger, config::C&, pki::CertStatePtr,
                                                    udp::Conn&, PunchScheduler&, metrics::Registry&) {
  return std::unique_ptr<Lighthouse>(new Lighthouse());
}

void Lighthouse::SetSender(EncWriter&) {}
void Lighthouse::SetHandshakeTrigger(std::function<bool(const Addr&)>) {}
void Lighthouse::StartUpdateWorker() {}
void Lighthouse::SendUpdate() {}
void Lighthouse::DeleteVpnAddrs(std::span<const Addr>) {}
std::vector<Addr> Lighthouse::GetLighthouses() const { return {}; }
std::vector<Addr> Lighthouse::GetRelaysForMe() const { return {}; }
void Lighthouse::SetCertState(pki::CertStatePtr) {}

struct Lighthouse::Handler::State {};
Lighthouse::Handler::Handler(Lighthouse&) : s(std::make_unique<State>()) {}
void Lighthouse::Handler::HandleRequest(const AddrPort&, std::span<const Addr>, std::span<const uint8_t>,
                                        EncWriter&) {}

bool Lighthouse::AmLighthouse() const { return impl->amLighthouse; }
bool Lighthouse::IsLighthouseAddr(const Addr&) const { return false; }
void Lighthouse::QueryServer(const Addr&) {}
std::shared_ptr<RemoteList> Lighthouse::QueryCache(std::span<const Addr> vpnAddrs) {
  return std::make_shared<RemoteList>(std::vector<Addr>(vpnAddrs.begin(), vpnAddrs.end()), nullptr);
}
bool Lighthouse::InStaticHostList(const Addr&) const { return false; }
bool Lighthouse::AddCalculatedRemotes(const Addr&) { return false; }
bool Lighthouse::AllowUnknownVpnAddr(const Addr&) const { return true; }
bool Lighthouse::AllowAll(std::span<const Addr>, const Addr&) const { return true; }
void Lighthouse::TriggerUpdate() {}

}  // namespace tovek::velmor
