/*
 * Builds a network of namespaces around one router, runs the server, the provider and the players'
 * services in it, and drives them over HTTP and shell commands. Start has to succeed before
 * AddPlayer, because it makes the router that players link to and learns the provider's port.
 * Requests go through exchange to a player's control socket. players_ owns the players, while
 * order_ keeps plain pointers in order of adding for the destructor and Logs.
 */
#include "e2e/world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovek::e2e {

namespace fs = std::filesystem;
using tovek::testing::NetNs;
using tovek::testing::NsProcess;
using tovekd::blackbox::readFile;

namespace {

const std::string kCoordBinary = TOVEK_BINARY_DIR "/src/coord/tovek-coord";

// True once something accepts TCP connections on addr:port inside `ns`.
bool waitListening(const NetNs& ns, const std::string& addr, uint16_t port, std::chrono::milliseconds timeout) {
  // A socket belongs to the network namespace its thread is in when it is created, so this guard
  // has to last until the polling ends.
  NetNs::Enter in(ns);
  if (!in.ok()) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return tovekd::blackbox::eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

// One HTTP/1.1 request on the control socket. Commands may enroll and start an engine, so the
// answer may take a while.
HttpAnswer exchange(const std::string& sock, const std::string& method, const std::string& path,
                    const std::string& body) {
  std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: tovekd\r\nConnection: close\r\n", method, path);
  if (method == "POST") raw += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  raw += "\r\n" + body;
  auto r = tovekd::blackbox::rawExchange(sock, raw, 60s);
  if (!r) return HttpAnswer{};
  return HttpAnswer{r->status, r->body};
}

std::atomic<int> worldCount{0};

}  // namespace

// With false as the third argument a parse error yields a discarded value instead of an exception.
json HttpAnswer::JSON() const {
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

World::World(WorldOptions opts) : opts_(std::move(opts)) {
  dir_ = fs::temp_directory_path() / fmt::format("tovek-e2e-{}-{}", ::getpid(), ++worldCount);
  // Process ids come round again, and a leftover coord.log would matter: the server appends to it
  // and Start searches it for the listening line.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

World::~World() {
  // Within one player the hold closes before the service ends, and the forwarders go after the
  // service that connects through them. A half-made player has null or -1 here.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    Player& p = **it;
    if (p.holdFd >= 0) ::close(p.holdFd);
    p.daemon.reset();
    p.helpers.clear();
  }
  players_.clear();
  publicHelpers_.clear();
  coord_.reset();
  provider_.reset();
  public_.reset();
  router_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string World::ServerURL() const { return fmt::format("http://127.0.0.1:{}", kServerPort); }

std::string World::linkTo(NetNs& ns, const std::string& name, int subnet) {
  const std::string sub = fmt::format("10.78.{}.", subnet), rside = "r-" + name;
  // The order matters: the pair must exist before its ends get addresses, and the default route is
  // refused until eth0 is up with an address that makes the gateway reachable.
  const std::vector<std::pair<const NetNs*, std::vector<std::string>>> steps = {
      {router_.get(), {"ip", "link", "add", rside, "type", "veth", "peer", "name", "eth0", "netns", std::to_string(ns.pid())}},
      {router_.get(), {"ip", "addr", "add", sub + "1/24", "dev", rside}},
      {router_.get(), {"ip", "link", "set", rside, "up"}},
      {&ns, {"ip", "addr", "add", sub + "2/24", "dev", "eth0"}},
      {&ns, {"ip", "link", "set", "eth0", "up"}},
      {&ns, {"ip", "route", "add", "default", "via", sub + "1"}},
  };
  for (const auto& [where, argv] : steps) {
    auto o = where->Run(argv);
    if (o.status != 0) return fmt::format("{}: {}", fmt::join(argv, " "), o.out);
  }
  return "";
}

Error World::forward(NetNs& from, const std::string& bindAddr, const std::string& to, uint16_t port,
                     std::vector<std::unique_ptr<NsProcess>>& into) {
  into.push_back(std::make_unique<NsProcess>(
      from, std::vector<std::string>{"socat", fmt::format("TCP-LISTEN:{},bind={},fork,reuseaddr", port, bindAddr),
                                     fmt::format("TCP:{}:{}", to, port)}));
  if (!waitListening(from, bindAddr, port, 10s)) return Errorf("forwarder {}:{} -> {} did not start", bindAddr, port, to);
  return Error();
}

Error World::Start() {
  router_ = std::make_unique<NetNs>();
  public_ = std::make_unique<NetNs>();
  if (!router_->ok() || !public_->ok()) return Error::New("cannot make network namespaces");
  // Without forwarding the router would drop packets passing from one subnet to another, and
  // players would reach neither the public host nor each other.
  if (router_->Run({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).status != 0) return Error::New("ip_forward");
  if (std::string err = linkTo(*public_, "public", 0); !err.empty()) return Error::New(err);

  {
    // Started from inside the public namespace, the provider lives there, and so does the
    // scripted browser of every sign-in.
    NetNs::Enter in(*public_);
    if (!in.ok()) return Error::New("cannot enter the public namespace");
    auto p = tovek::testing::OIDCProvider::Start();
    if (!p) return Error::Wrap("start provider", p.error());
    provider_ = std::move(*p);
  }
  issuer_ = provider_->Issuer();
  providerPort_ = provider_->Port();

  const fs::path config = dir_ / "coord.yaml", log = dir_ / "coord.log";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server starts. The lighthouse listens on all addresses because the socat forwarders carry TCP
  // only.
  std::ofstream(config) << fmt::format(
      "listen: 127.0.0.1:{}\n"
      "data_dir: {}\n"
      "workers: 2\n"
      "cert_lifetime: {}\n"
      "oidc:\n  issuer: {}\n  client_id: {}\n"
      "embedded_lighthouse:\n  listen: 0.0.0.0:{}\n  endpoints: [\"{}:{}\"]\n",
      kServerPort, (dir_ / "coord").string(), opts_.certLifetime, issuer_, provider_->ClientID(), kLighthousePort,
      kPublicHost, kLighthousePort);
  // The shell takes the words after the script as $0, $1 and $2, so the paths need no quoting.
  // exec puts the server in the shell's place, so ending coord_ ends the server itself.
  coord_ = std::make_unique<NsProcess>(
      *public_, std::vector<std::string>{"sh", "-c", "exec \"$0\" -config \"$1\" >>\"$2\" 2>&1", kCoordBinary,
                                         config.string(), log.string()});
  if (!tovekd::blackbox::eventually([&] { return readFile(log).find("tovek-coord listening") != std::string::npos; },
                                    20s)) {
    return Errorf("tovek-coord did not start: {}", readFile(log));
  }
  if (Error e = forward(*public_, kPublicHost, "127.0.0.1", kServerPort, publicHelpers_)) return e;
  return forward(*public_, kPublicHost, "127.0.0.1", providerPort_, publicHelpers_);
}

Result<Player*> World::AddPlayer(const std::string& name) {
  auto owned = std::make_unique<Player>();
  Player& p = *owned;
  // Registered before the first step that can fail, so the destructor also cleans up a half-made
  // player. Names must differ within a world.
  players_[name] = std::move(owned);
  order_.push_back(&p);
  p.name = name;
  p.subnet = nextSubnet_++;
  p.ns = std::make_unique<NetNs>();
  if (!p.ns->ok()) return Error::New("cannot make the player's namespace");
  if (std::string err = linkTo(*p.ns, name, p.subnet); !err.empty()) return Error::New(err);
  p.dir = std::make_unique<tovekd::blackbox::TempDir>();
  const std::string runDir = *p.dir / "run";
  fs::create_directories(runDir);
  fs::create_directories(p.stateDir());
  if (Error e = forward(*p.ns, "127.0.0.1", kPublicHost, kServerPort, p.helpers)) return e;
  if (Error e = forward(*p.ns, "127.0.0.1", kPublicHost, providerPort_, p.helpers)) return e;

  // In the child, before the service starts: the player's network, a mount namespace whose /run
  // is the player's own directory (so /run/tovek is never the machine's), and a host name of its
  // own (the default display name).
  const int nsFd = p.ns->fd();
  auto inChild = [nsFd, runDir, name] {
    if (::setns(nsFd, CLONE_NEWNET) != 0) return false;
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) return false;
    // Mounts may be shared with the parent namespace; they are made private first, or the bind
    // over /run could spread to the machine's own.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount(runDir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) return false;
    return ::sethostname(name.c_str(), name.size()) == 0;
  };
  p.daemon = std::make_unique<tovekd::blackbox::Daemon>(
      *p.dir, std::vector<std::string>{"-state", p.stateDir(), "-idle-exit", "0"}, true, inChild);
  if (!p.daemon->ready(15s)) return Errorf("tovekd of {} did not answer: {}", name, p.daemon->stderrText());

  // The app's hold: while it is open the service keeps a session running.
  p.holdFd = tovekd::blackbox::dialUnix(p.daemon->sock());
  // The descriptor stays open after this method, since closing it ends the hold; on failure the
  // destructor closes it.
  if (p.holdFd < 0 || !tovekd::blackbox::sendAll(p.holdFd, "GET /hold HTTP/1.1\r\nHost: tovekd\r\n\r\n")) {
    return Error::New("cannot open the hold request");
  }
  std::string buf;
  auto head = tovekd::blackbox::readResponse(p.holdFd, buf, true, 10s);
  if (!head || head->status != 200) return Error::New("the hold request was not answered");
  return &p;
}

HttpAnswer World::SignIn(Player& p, const std::string& user) {
  Result<tovek::testing::OIDCTokens> t = Error::New("not signed in");
  {
    // The provider listens on this namespace's loopback, so the scripted sign-in has to run from
    // inside it.
    NetNs::Enter in(*public_);
    t = provider_->SignIn(user, "openid offline_access profile");
  }
  if (!t) return HttpAnswer{0, t.error().Message()};
  json body = {{"server_url", ServerURL()},
               {"oidc",
                {{"issuer", issuer_},
                 {"client_id", provider_->ClientID()},
                 {"scopes", {"openid", "offline_access", "profile"}},
                 {"redirect_port", 0}}},
               {"access_token", t->accessToken},
               {"refresh_token", t->refreshToken},
               {"id_token", t->idToken},
               {"expiry", t->expiry}};
  return Post(p, "/login", body.dump());
}

HttpAnswer World::Post(Player& p, const std::string& path, const std::string& body) {
  return exchange(p.daemon->sock(), "POST", path, body);
}

json World::Status(Player& p) { return exchange(p.daemon->sock(), "GET", "/status", "").JSON(); }

bool World::WaitStatus(Player& p, const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout,
                       json* last) {
  // The deadline is checked after a poll, so even a zero timeout polls once. With 250 ms and quick
  // answers the polls fall near 0, 100, 200 and 300 ms. pred never sees the null of a failed
  // request, but last may receive it.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    json s = Status(p);
    if (last) *last = s;
    if (s.is_object() && pred(s)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

void World::ReleaseHold(Player& p) {
  if (p.holdFd >= 0) ::close(p.holdFd);
  // Keeps a second call, or the destructor, from closing a descriptor number that has since been
  // reused.
  p.holdFd = -1;
}

std::string World::CloseRoom(const std::string& code) {
  auto o = public_->Run({kCoordBinary, "-config", (dir_ / "coord.yaml").string(), "close-room", code});
  return o.status == 0 ? "" : o.out;
}

NetNs::Output World::Run(Player& p, const std::vector<std::string>& argv) { return p.ns->Run(argv); }

std::pair<std::string, std::string> World::Transfer(Player& from, Player& to, const std::string& toOverlay, int mib) {
  static std::atomic<int> n{0};
  const int k = ++n;
  const fs::path payload = dir_ / fmt::format("payload-{}", k), sent = dir_ / fmt::format("sent-{}.sha", k),
                 got = dir_ / fmt::format("received-{}.sha", k);
  // Both sides hash standard input, so sha256sum prints - for the file name and the two lines are
  // equal when the bytes are.
  from.ns->Run({"sh", "-c", fmt::format("head -c {}M /dev/urandom >{} && sha256sum <{} >{}", mib, payload.string(),
                                        payload.string(), sent.string())});
  const uint16_t port = 5001;
  // Bound to the overlay address alone, so data sent to the player's 10.78 address would not be
  // accepted. reuseaddr lets the next transfer take port 5001 soon after this one.
  NsProcess server(*to.ns, {"sh", "-c",
                            fmt::format("exec socat -u TCP-LISTEN:{},reuseaddr,bind={} SYSTEM:'sha256sum >{}'", port,
                                        toOverlay, got.string())});
  // The receiver takes one connection only, so its readiness is read from the socket table.
  const std::string query = fmt::format("ss -Hltn 'sport = :{}' | grep -q LISTEN", port);
  if (!tovekd::blackbox::eventually([&] { return to.ns->Run({"sh", "-c", query}).status == 0; }, 5s)) {
    return {readFile(sent), "(the receiver did not listen)"};
  }
  auto o = from.ns->Run({"sh", "-c", fmt::format("timeout 60 socat -u FILE:{} TCP:{}:{}", payload.string(), toOverlay, port)});
  // The hash is written only once the receiver has seen the end of the data, so it is given time
  // to exit before the file is read.
  server.Wait(20);
  fs::remove(payload);
  if (o.status != 0) return {readFile(sent), "(sending failed: " + o.out + ")"};
  return {readFile(sent), readFile(got)};
}

std::string World::Logs() const {
  std::string out = "---- tovek-coord\n" + readFile(dir_ / "coord.log");
  for (const Player* p : order_) {
    if (p->daemon) out += "---- tovekd " + p->name + "\n" + p->daemon->stderrText();
  }
  return out;
}

}  // namespace tovek::e2e
