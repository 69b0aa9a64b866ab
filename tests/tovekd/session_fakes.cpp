#include "tovekd/session_fakes.h"

#include "common/rfc3339.h"
#include "tovekd/harness.h"

namespace tovek::tovekd::fakes {

using tovek::testing::TestRequest;
using tovek::testing::TestResponse;

Coord::Coord() : srv_([this](const TestRequest& r) { return handle(r); }) {}

std::vector<Coord::Enroll> Coord::enrolls() const {
  std::lock_guard lk(mu_);
  return enrolls_;
}

void Coord::closeRoom(const std::string& code) {
  std::lock_guard lk(mu_);
  closed_.insert(code);
}

void Coord::failWith(int status, std::string body) {
  std::lock_guard lk(mu_);
  failStatus_ = status;
  failBody_ = std::move(body);
}

void Coord::answerAddresses(std::string network, std::string overlayIP) {
  std::lock_guard lk(mu_);
  network_ = std::move(network);
  overlayIP_ = std::move(overlayIP);
}

TestResponse Coord::handle(const TestRequest& r) {
  if (r.method != "POST" || r.target != "/v1/enroll") return TestResponse{404, R"({"error":"no such route"})"};
  api::EnrollRequest req;
  auto j = ParseJSON(r.body);
  if (!j || api::FromJSON(*j, req)) return TestResponse{400, R"({"error":"bad request"})"};
  auto auth = r.headers.find("authorization");
  std::lock_guard lk(mu_);
  enrolls_.push_back({req, auth == r.headers.end() ? std::string() : auth->second});
  if (closed_.contains(req.Room)) return TestResponse{404, R"({"error":"no such room"})"};
  if (failStatus_ != 0) return TestResponse{failStatus_, failBody_};

  api::EnrollResponse e;
  e.Name = req.DeviceName + "-" + req.DeviceID.substr(0, 4);
  e.User = "alice";
  e.DeviceName = req.DeviceName;
  e.Certificate = "CERT " + std::to_string(enrolls_.size());
  e.CA = "CA";
  e.Network = network_;
  e.OverlayIP = overlayIP_;
  e.Lighthouses = {{"127.77.0.1", {"203.0.113.1:4242"}}};
  e.Relays = {"127.77.0.1"};
  if (!req.Room.empty()) e.Room = api::RoomInfo{req.Room, "Friday"};
  e.IssuedAt = Time::Now().UTC();
  e.ExpiresAt = e.IssuedAt.Add(std::chrono::hours(24));
  return TestResponse{200, MarshalJSON(api::ToJSON(e))};
}

class Engine::node final : public mesh::Node {
 public:
  explicit node(Engine& e) : e_(e) {}
  Error Reload(const mesh::Options&) override { return Error(); }
  std::optional<mesh::TunnelRoute> Tunnel(velmor::Addr vpnAddr) const override {
    std::lock_guard lk(e_.mu_);
    auto it = e_.tunnels_.find(vpnAddr);
    if (it == e_.tunnels_.end()) return std::nullopt;
    return it->second;
  }
  void CloseAllTunnels(bool) override {}
  void Stop() override {
    std::lock_guard lk(e_.mu_);
    ++e_.stops_;
  }

 private:
  Engine& e_;
};

mesh::NodeStarter Engine::starter() {
  return [this](Logger l, velmor::tun::DeviceFactory, const mesh::Options& o) -> Result<std::unique_ptr<mesh::Node>> {
    auto doc = o.YAML();
    if (!doc) return doc.error();
    std::function<void()> during;
    {
      std::lock_guard lk(mu_);
      during = duringStart_;
    }
    if (during) during();
    std::lock_guard lk(mu_);
    if (failNext_) return std::exchange(failNext_, Error());
    ++starts_;
    lastDoc_ = *doc;
    lastLog_ = std::move(l);
    return std::unique_ptr<mesh::Node>(std::make_unique<node>(*this));
  };
}

void Engine::failNextStart(Error err) {
  std::lock_guard lk(mu_);
  failNext_ = std::move(err);
}

void Engine::duringStart(std::function<void()> f) {
  std::lock_guard lk(mu_);
  duringStart_ = std::move(f);
}

void Engine::setTunnel(velmor::Addr vpnAddr, mesh::TunnelRoute t) {
  std::lock_guard lk(mu_);
  tunnels_[vpnAddr] = t;
}

int Engine::starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

int Engine::stops() const {
  std::lock_guard lk(mu_);
  return stops_;
}

std::string Engine::lastDocument() const {
  std::lock_guard lk(mu_);
  return lastDoc_;
}

Logger Engine::lastLogger() const {
  std::lock_guard lk(mu_);
  return lastLog_;
}

State signedIn(const std::string& serverURL) {
  State s;
  s.ServerURL = serverURL;
  s.DeviceID = "00112233445566778899aabbccddeeff";
  s.OIDC = api::ClientConfig{"https://id.example", "tovek", {"openid"}, 0};
  s.Token = api::OAuthToken{"at", "Bearer", "rt", Time::Now().Add(std::chrono::hours(1)), 0};
  s.IDToken = blackbox::jwtExpiringIn(std::chrono::hours(1));
  s.DisplayName = "desk";
  return s;
}

SessionParts parts(Engine& engine) {
  SessionParts p;
  p.startNode = engine.starter();
  p.pinger.port = 0;
  p.pinger.bindAttempts = 1;
  p.pinger.interval = std::chrono::milliseconds(20);
  return p;
}

}  // namespace tovek::tovekd::fakes
