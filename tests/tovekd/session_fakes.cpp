/*
 * Stands in for the coordination server, the tunnel engine and the clock, so that daemon tests run
 * in-process and can read back what was asked of each. The server fake answers HTTP requests from
 * state the test sets and remembers the room of the last successful enrollment, which decides the
 * roster it serves next. The engine fake hands out nodes that write their calls back into it. Both
 * guard their state with one mutex, as the test thread and the code under test use them together.
 * The manual clock moves only when told to, and timed waits on it end by its time or by their own
 * wake condition.
 */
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

// Stays in force for every later enrollment until set again; status 0 turns it off. The engine's
// failures, by contrast, are used up by one call.
void Coord::failWith(int status, std::string body) {
  std::lock_guard lk(mu_);
  enrollFail_ = {status, std::move(body)};
}

void Coord::answerAddresses(std::string network, std::string overlayIP) {
  std::lock_guard lk(mu_);
  network_ = std::move(network);
  overlayIP_ = std::move(overlayIP);
}

void Coord::setRoster(const std::string& room, std::vector<api::Peer> peers) {
  std::lock_guard lk(mu_);
  rosters_[room] = std::move(peers);
}

void Coord::failPeersWith(int status, std::string body) {
  std::lock_guard lk(mu_);
  peersFail_ = {status, std::move(body)};
}

// Counts down per roster request, and an answer set by failPeersWith uses one up too. With 2, two
// requests are answered and the third hangs; 0 hangs at once, and a negative count never hangs.
void Coord::hangPeersAfter(int answers) {
  std::lock_guard lk(mu_);
  peersBeforeHang_ = answers;
}

void Coord::failCreateWith(int status, std::string body) {
  std::lock_guard lk(mu_);
  createFail_ = {status, std::move(body)};
}

void Coord::issueBy(LoopClock* clock) {
  std::lock_guard lk(mu_);
  clock_ = clock;
}

// Matches by prefix, so "/v1/peers" also finds requests that carry a query string.
std::vector<TestRequest> Coord::requests(std::string_view path) const {
  std::vector<TestRequest> out;
  for (auto& r : srv_.Requests()) {
    if (r.target.starts_with(path)) out.push_back(std::move(r));
  }
  return out;
}

// Holds mu_ for the whole request; enroll, peers and createRoom rely on that and must not lock it
// themselves.
TestResponse Coord::handle(const TestRequest& r) {
  std::lock_guard lk(mu_);
  if (r.method == "POST" && r.target == "/v1/enroll") return enroll(r);
  if (r.method == "GET" && r.target.starts_with("/v1/peers?")) return peers();
  if (r.method == "POST" && r.target == "/v1/rooms") return createRoom(r);
  return TestResponse{404, R"({"error":"no such route"})"};
}

TestResponse Coord::enroll(const TestRequest& r) {
  api::EnrollRequest req;
  auto j = ParseJSON(r.body);
  if (!j || api::FromJSON(*j, req)) return TestResponse{400, R"({"error":"bad request"})"};
  auto auth = r.headers.find("authorization");
  // Recorded before any refusal, so tests can count refused enrollments as well. Only a body that
  // does not parse goes unrecorded.
  enrolls_.push_back({req, auth == r.headers.end() ? std::string() : auth->second});
  // A closed room wins over a failure set by failWith.
  if (closed_.contains(req.Room)) return TestResponse{404, R"({"error":"no such room"})"};
  if (enrollFail_.status != 0) return TestResponse{enrollFail_.status, enrollFail_.body};

  api::EnrollResponse e;
  e.Name = req.DeviceName + "-" + req.DeviceID.substr(0, 4);
  e.User = "alice";
  e.DeviceName = req.DeviceName;
  // The number counts recorded requests, not successes: after one success and one refusal, the
  // next certificate is "CERT 3".
  e.Certificate = "CERT " + std::to_string(enrolls_.size());
  e.CA = "CA";
  e.Network = network_;
  e.OverlayIP = overlayIP_;
  e.Lighthouses = {{"127.77.0.1", {"203.0.113.1:4242"}}};
  e.Relays = {"127.77.0.1"};
  if (!req.Room.empty()) e.Room = api::RoomInfo{req.Room, "Friday"};
  e.IssuedAt = (clock_ ? clock_->Now() : Time::Now()).UTC();
  e.ExpiresAt = e.IssuedAt.Add(std::chrono::hours(24));
  // Reached only on success, so after a refused enrollment the roster is still that of the room
  // enrolled in before.
  enrolledRoom_ = req.Room;
  return TestResponse{200, MarshalJSON(api::ToJSON(e))};
}

TestResponse Coord::peers() {
  if (peersBeforeHang_ == 0) return TestResponse::Hang();
  if (peersBeforeHang_ > 0) --peersBeforeHang_;
  if (peersFail_.status != 0) return TestResponse{peersFail_.status, peersFail_.body};
  api::PeersResponse answer;
  // A closed room is still a 200, but with neither room nor peers filled in.
  if (!enrolledRoom_.empty() && closed_.contains(enrolledRoom_)) {
    return TestResponse{200, MarshalJSON(api::ToJSON(answer))};
  }
  if (!enrolledRoom_.empty()) answer.Room = api::RoomInfo{enrolledRoom_, "Friday"};
  if (auto it = rosters_.find(enrolledRoom_); it != rosters_.end()) answer.Peers = it->second;
  return TestResponse{200, MarshalJSON(api::ToJSON(answer))};
}

TestResponse Coord::createRoom(const TestRequest& r) {
  if (createFail_.status != 0) return TestResponse{createFail_.status, createFail_.body};
  api::CreateRoomRequest req;
  auto j = ParseJSON(r.body);
  if (!j || api::FromJSON(*j, req)) return TestResponse{400, R"({"error":"bad request"})"};
  return TestResponse{200, MarshalJSON(api::ToJSON(api::RoomInfo{kCreatedRoom, req.Name}))};
}

// Keeps nothing of its own: calls are recorded in the Engine, which therefore must outlive its
// nodes.
class Engine::node final : public mesh::Node {
 public:
  explicit node(Engine& e) : e_(e) {}
  Error Reload(const mesh::Options& o) override {
    std::lock_guard lk(e_.mu_);
    // The exchange clears the error, so only one reload fails, and that one is not added to
    // reloads_.
    if (e_.failNextReload_) return std::exchange(e_.failNextReload_, Error());
    e_.reloads_.push_back({o.Cert, o.Group});
    return Error();
  }
  std::optional<mesh::TunnelRoute> Tunnel(velmor::Addr vpnAddr) const override {
    std::lock_guard lk(e_.mu_);
    auto it = e_.tunnels_.find(vpnAddr);
    if (it == e_.tunnels_.end()) return std::nullopt;
    return it->second;
  }
  void CloseAllTunnels(bool excludeLighthouses) override {
    std::lock_guard lk(e_.mu_);
    e_.closes_.push_back(excludeLighthouses);
  }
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
      // Copied out so that the hook runs without mu_ held and may call the engine's own methods,
      // which lock it. The hook is not cleared and runs again at the next start.
      during = duringStart_;
    }
    if (during) during();
    std::lock_guard lk(mu_);
    // Checked after the hook, so a hook can still make this very start fail. A failed start is not
    // counted in starts_.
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

void Engine::setPathMTU(velmor::AddrPort remote, int mtu) {
  std::lock_guard lk(mu_);
  pathMTUs_[remote] = mtu;
}

// A remote without a set value gets 1500, the usual Ethernet MTU; this never returns an error.
Result<int> Engine::pathMTU(const velmor::AddrPort& remote) const {
  std::lock_guard lk(mu_);
  auto it = pathMTUs_.find(remote);
  return it == pathMTUs_.end() ? 1500 : it->second;
}

void Engine::failNextReload(Error err) {
  std::lock_guard lk(mu_);
  failNextReload_ = std::move(err);
}

std::vector<Engine::Reload> Engine::reloads() const {
  std::lock_guard lk(mu_);
  return reloads_;
}

std::vector<bool> Engine::closes() const {
  std::lock_guard lk(mu_);
  return closes_;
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

// The engine is captured by reference in both the starter and the MTU probe, so it must outlive
// the parts and whatever runs on them.
SessionParts parts(Engine& engine, LoopClock* clock) {
  SessionParts p;
  p.startNode = engine.starter();
  p.pinger.port = 0;
  p.pinger.bindAttempts = 1;
  p.pinger.interval = std::chrono::milliseconds(20);
  p.probePathMTU = [&engine](const velmor::AddrPort& remote) { return engine.pathMTU(remote); };
  p.clock = clock;
  return p;
}

api::EnrollResponse freshEnrollment(const std::string& room) {
  api::EnrollResponse e;
  e.Name = "desk-0011";
  e.User = "alice";
  e.DeviceName = "desk";
  e.Certificate = "CERT";
  e.CA = "CA";
  e.Network = kNetwork;
  e.OverlayIP = kOverlayIP;
  if (!room.empty()) e.Room = api::RoomInfo{room, "Friday"};
  // Already an hour old, which leaves 23 of its 24 hours.
  e.IssuedAt = Time::Now().Add(-std::chrono::hours(1));
  e.ExpiresAt = e.IssuedAt.Add(std::chrono::hours(24));
  return e;
}

// Sends one broadcast packet through the session's fanout and returns how many copies came out.
// The lengths in the headers must match the payload: 32 in all is 20 + 8 + 4, and the UDP length
// 12 is 8 + 4.
size_t broadcastCopies(Session& s) {
  const auto src = s.local.As4();
  const auto dst = s.fanout->broadcast().As4();
  // IPv4 (20 bytes, no options) + UDP 5000 -> 4000 without checksum + 4 bytes of payload.
  std::vector<uint8_t> pkt = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 17, 0, 0,
                              src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3],
                              0x13, 0x88, 0x0f, 0xa0, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
  std::vector<std::vector<uint8_t>> out;
  EXPECT_EQ(s.fanout->Expand(pkt, out), mesh::Expansion::Copies);
  return out.size();
}

// Reads the atomic without mu_. The wait condition in waitFor reads it the same way under the
// waiter's mutex, where taking mu_ would reverse the lock order and could deadlock with Advance.
Time ManualClock::Now() { return start_.Add(Duration(elapsedNs_.load())); }

// Enter with lk held; it is held again on return. The mutex is free for a moment before and after
// the wait, so callers must recheck what it guards. A wake condition that came true in the first
// gap is not missed, since it is tested before sleeping.
void ManualClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Duration d,
                          const std::function<bool()>& wake) {
  // Registered without the waiter's mutex held: Advance takes mu_ before it.
  lk.unlock();
  std::list<waiter>::iterator self;
  int64_t deadline;
  {
    std::lock_guard g(mu_);
    // Fixed under mu_, together with the registration, so an Advance counts either wholly before
    // this wait or towards it. At 5 s elapsed, a 10 s wait ends once the clock reads 15 s.
    deadline = elapsedNs_.load() + d.count();
    self = waiters_.insert(waiters_.end(), waiter{&cv, lk.mutex()});
    ++begunByLength_[d.count()];
  }
  begun_.notify_all();
  lk.lock();
  // Advance moves the time before it takes the waiter's mutex to notify, so a check made under
  // that mutex either sees the new time or is followed by the notify.
  cv.wait(lk, [&] { return wake() || elapsedNs_.load() >= deadline; });
  lk.unlock();
  {
    std::lock_guard g(mu_);
    // Removed under mu_, which Advance holds while it notifies, so it cannot touch a condition
    // variable whose wait has returned.
    waiters_.erase(self);
  }
  lk.lock();
}

// The caller must not hold a mutex that a waiter uses, as each one is locked here. Returning does
// not mean that the woken threads have run yet.
void ManualClock::Advance(Duration d) {
  std::lock_guard g(mu_);
  elapsedNs_.fetch_add(d.count());
  for (const waiter& w : waiters_) {
    std::lock_guard wl(*w.mu);
    w.cv->notify_all();
  }
}

// Blocks in real time until n waits of exactly length d have begun since the clock was made, or
// returns false at the limit. Call it before Advance: a wait that begins later counts from the
// time already advanced.
bool ManualClock::awaitWaits(Duration d, uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock g(mu_);
  return begun_.wait_for(g, limit, [&] { return begunByLength_[d.count()] >= n; });
}

uint64_t ManualClock::waits(Duration d) const {
  std::lock_guard g(mu_);
  auto it = begunByLength_.find(d.count());
  return it == begunByLength_.end() ? 0 : it->second;
}

// Counts the waits in progress now, whereas waits() also includes finished ones.
size_t ManualClock::waiting() const {
  std::lock_guard g(mu_);
  return waiters_.size();
}

// The message must be given as the log prints it, quotes included if it has blanks.
size_t DaemonTest::logged(std::string_view msg) const {
  std::string lines = logs.lines();
  std::string needle = fmt::format(" msg={}", msg);
  size_t n = 0;
  for (size_t at = lines.find(needle); at != std::string::npos; at = lines.find(needle, at + 1)) {
    // Only a blank or a line end may follow, so a message that merely begins with the same text is
    // not counted.
    char next = at + needle.size() < lines.size() ? lines[at + needle.size()] : '\n';
    n += next == ' ' || next == '\n';
  }
  return n;
}

}  // namespace tovek::tovekd::fakes
