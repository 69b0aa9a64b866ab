// Assembly of the engine, in this order: context; version; PKI; firewall; debug console;
// routines; conntrack cache; tun device; UDP sockets; host map, punching, upkeep, lighthouse;
// message metrics; handshake manager; DNS responder; counters; relays; interface and its hooks;
// statistics; Control. A failure releases what was made (context cancelled, device and sockets
// closed) before it returns.
#include "velmor/runtime/main.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "velmor/hostmap/clock.h"
#include "velmor/runtime/diagnostics.h"
#include "velmor/util/contextual_error.h"

namespace tovek::velmor {

// Declared ahead of the unnamed namespace so that the name keeps external linkage; declared inside
// it, the calls in Main would refer to a separate, file-local function.
uint32_t counterSetting(const config::C& c, std::string_view key, uint32_t def);

namespace {

// Upper bound for both ways of configuring the count, applied while the value is still 64 bits
// wide.
constexpr int kMaxRoutines = 65536;

// A socket that is never opened: the lighthouse's port source in configuration-test mode.
class noConn final : public udp::Conn {
 public:
  Error ListenOut(const ReadCallback&, const std::function<void()>&) override { return udp::ErrNetClosed(); }
  Error WriteTo(std::span<const uint8_t>, const AddrPort&) override { return udp::ErrNetClosed(); }
  Error WriteBatch(udp::SendBatch&) override { return udp::ErrNetClosed(); }
  Result<AddrPort> LocalAddr() const override { return AddrPort(Addr::V4(0, 0, 0, 0), 0); }
  void ReloadConfig(const config::C&) override {}
  Error Rebind() override { return {}; }
  bool SupportsMultipleReaders() const override { return false; }
  Error Close() override { return {}; }
};

// A nonzero `routines` wins and the two older keys are then not read; 0 counts as unset. The
// result lies in 1..65536: `routines` -3 gives 1, 70000 gives 65536, and 0 with tun.routines 2 and
// listen.routines 4 gives 4 plus the deprecation warning.
int routinesFromConfig(const config::C& c, const Logger& l) {
  int64_t routines = c.GetInt("routines", 0);
  if (routines != 0) {
    routines = std::max<int64_t>(routines, 1);
  } else {
    routines = std::max(c.GetInt("tun.routines", 1), c.GetInt("listen.routines", 1));
    if (routines != 1) {
      l.Warn("Setting tun.routines and listen.routines is deprecated. Use `routines` instead", {{"routines", routines}});
    }
    // Nothing guards a computed value of 0 or below: take one reader pair.
    routines = std::max<int64_t>(routines, 1);
  }
  // Compared before the cast to int, so a huge setting is clamped instead of being truncated to
  // some unrelated count.
  if (routines > kMaxRoutines) {
    l.Warn("Using multiple routines", {{"routines", kMaxRoutines}, {"clamped", true}, {"requestedRoutines", routines}});
    return kMaxRoutines;
  }
  if (routines > 1) l.Info("Using multiple routines", {{"routines", routines}});
  return static_cast<int>(routines);
}

Result<Addr> resolveListenHost(const std::string& host) {
  if (host == "[::]") return Addr::MustParse("::");
  if (auto a = Addr::Parse(host)) return a->Unmap();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::New(gai_strerror(rc));
  std::optional<AddrPort> first;
  // Only the first entry counts, in the resolver's order. It is read before freeaddrinfo because
  // ai_addr belongs to the list.
  if (res != nullptr) first = AddrPort::FromSockaddr(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (!first) return Error::New("no addresses found");
  return first->addr().Unmap();
}

// Releases what Main made until it is dismissed: the context first, then the tasks, then the
// interface (which closes its device and sockets) or the device and sockets made so far.
struct unwind {
  // The cancel function is held by value, the rest by reference, so the destructor sees what each
  // variable holds when Main returns: a device already moved away is null and is skipped.
  CancelFunc cancel;
  std::unique_ptr<tun::Device>& device;
  std::vector<std::unique_ptr<udp::Conn>>& sockets;
  std::vector<std::thread>& tasks;
  std::unique_ptr<Interface>& f;
  bool armed = true;
  ~unwind() {
    if (!armed) return;
    // Must precede the joins: the tasks run until the context ends, so joining first would wait
    // forever.
    cancel();
    for (auto& t : tasks) t.join();
    // The tasks hold raw pointers to the interface and its handshake manager, so it may go only
    // after they are joined.
    if (f) {
      f->Close();
      f.reset();
    }
    if (device) device->Close();
    for (auto& s : sockets) s->Close();
  }
};

}  // namespace

// A configuration test that passes returns a null Control as a success, so callers must check the
// pointer as well as the error.
Result<std::unique_ptr<Control>> Main(config::C& c, bool configTest, std::string buildVersion, Logger l,
                                      tun::DeviceFactory deviceFactory, const Clock& clock) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::unique_ptr<tun::Device> device;
  std::vector<std::unique_ptr<udp::Conn>> sockets;
  std::vector<std::thread> tasks;
  std::unique_ptr<Interface> f;
  unwind guard{cancel, device, sockets, tasks, f};

  // No module build information exists for this engine: an empty version stays empty.
  if (configTest) {
    // A configuration that cannot be rendered logs the error text in place of the dump, and the
    // test goes on.
    auto settings = c.Settings();
    auto yaml = config::MarshalYAML(config::Value::FromMap(settings ? *settings : config::Map{}));
    l.Info("Config dump", {{"config", yaml ? *yaml : yaml.error().Message()}});
  }

  auto pki = pki::PKI::NewPKIFromConfig(l, c);
  if (!pki) return ContextualizeIfNeeded("Failed to load PKI from config", pki.error());
  // Fetched once, so that the firewall, the tun device and the lighthouse all start from the same
  // certificate.
  pki::CertStatePtr certState = (*pki)->GetCertState();

  auto fw = firewall::NewFirewallFromConfig(l, *certState, c);
  if (!fw) return ContextualizeIfNeeded("Error while loading firewall rules", fw.error());
  l.Info("Firewall started", {{"firewallHashes", (*fw)->GetRuleHashes()}});

  auto ssh = std::make_shared<SSHServer>(l.With({{"subsystem", "sshd"}}));
  // Registered even when sshd is disabled. The captured shared_ptr keeps the server alive for
  // later reloads, after Main has returned.
  c.RegisterReloadCallback([ssh](config::C& cc) { ssh->reload(cc); });
  std::function<void()> sshStart;
  if (c.GetBool("sshd.enabled", false)) {
    if (Error e = ssh->Configure(c)) {
      l.Warn("Failed to configure sshd, ssh debugging will not be available", {{"error", e}});
    }
  }

  int routines = routinesFromConfig(c, l);

  Duration conntrackCacheTimeout = c.GetDuration("firewall.conntrack.routine_cache_timeout", Duration::zero());
  // Several routines turn the cache on by default, but an explicit value stands: with 4 routines a
  // missing key gives one second, while a key set to 0 leaves the cache off.
  if (routines > 1 && !c.IsSet("firewall.conntrack.routine_cache_timeout")) conntrackCacheTimeout = std::chrono::seconds(1);
  if (conntrackCacheTimeout > Duration::zero()) {
    l.Info("Using routine-local conntrack cache", {{"duration", conntrackCacheTimeout}});
  }

  if (!configTest) {
    c.CatchHUP(ctx);
    if (!deviceFactory) deviceFactory = tun::NewDeviceFromConfig;
    auto d = deviceFactory(c, l, certState->myVpnNetworks, routines);
    if (!d) return ContextualizeIfNeeded("Failed to get a tun/tap device", d.error());
    device = std::move(*d);
  }

  if (!configTest) {
    int64_t port = c.GetInt("listen.port", 0);
    std::string host = c.GetString("listen.host", "0.0.0.0");
    auto ip = resolveListenHost(host);
    if (!ip) return NewContextualError("Failed to resolve listen.host", {}, ip.error());
    int batch = static_cast<int>(c.GetInt("listen.batch", 64));
    for (int i = 0; i < routines; ++i) {
      l.Info("listening", {{"addr", AddrPort(*ip, static_cast<uint16_t>(port)).String()}});
      auto s = udp::NewListener(l, *ip, static_cast<uint16_t>(port), routines > 1, batch);
      if (!s) return NewContextualError("Failed to open udp listener", {{"queue", i}}, s.error());
      (*s)->ReloadConfig(c);
      // With port 0 the system picks a port for the first socket, and the others must share it. If
      // the first gets 41234, the next pass opens 41234 and skips this block; otherwise each
      // socket would land on its own port.
      if (port == 0) {
        auto a = (*s)->LocalAddr();
        if (!a) {
          // Handed to the list first so that unwind closes this socket with the others.
          sockets.push_back(std::move(*s));
          return ContextualizeIfNeeded("Failed to get listening port", a.error());
        }
        port = a->port();
      }
      sockets.push_back(std::move(*s));
    }
  }
  noConn testConn;
  // The list is empty only in a configuration test, as there is at least one routine. The
  // reference outlives the later move of the vector, because the socket itself stays where it is
  // on the heap.
  udp::Conn& first = sockets.empty() ? static_cast<udp::Conn&>(testConn) : *sockets[0];

  auto sink = std::make_unique<ConnSink>(first);
  auto hostMap = HostMap::NewHostMapFromConfig(l, c, clock);
  std::unique_ptr<Punchy> punchy = Punchy::NewPunchyFromConfig(l, c, *sink);
  auto connManager = ConnectionManager::newConnectionManagerFromConfig(l, c, *hostMap, *punchy);
  auto lh = Lighthouse::New(ctx, l, c, certState, first, *punchy);
  if (!lh) return ContextualizeIfNeeded("Failed to initialize lighthouse handler", lh.error());

  auto messageMetrics = std::make_unique<MessageMetrics>(metrics::DefaultRegistry(), c.GetBool("stats.message_metrics", false));

  auto hsm = std::make_unique<HandshakeManager>(l, *hostMap, **lh, *sink, clock, HandshakeConfig::FromConfig(l, c));
  // The lighthouse and the handshake manager need each other. The manager takes the lighthouse
  // when built, and the lighthouse gets its trigger afterwards through this pointer, which stays
  // valid when ownership moves to the interface.
  HandshakeManager* hsmp = hsm.get();
  (*lh)->SetHandshakeTrigger([hsmp](const Addr& a) { return hsmp->Trigger(a); });

  auto dns = DnsServer::New(ctx, l, c);
  // Stays empty when the responder cannot be made; that failure is only logged and the engine
  // starts without DNS.
  std::function<void()> dnsStart;
  if (!dns) {
    l.Warn("Failed to start DNS responder", {{"error", dns.error()}});
  } else {
    dnsStart = *dns;
  }

  uint32_t tryPromote = counterSetting(c, "counters.try_promote", 1000);
  uint32_t reQuery = counterSetting(c, "counters.requery_every_packets", 5000);
  Duration reQueryWait = c.GetDuration("timers.requery_wait_duration", std::chrono::minutes(1));
  bool dropLocalBroadcast = c.GetBool("tun.drop_local_broadcast", false);
  bool dropMulticast = c.GetBool("tun.drop_multicast", false);

  auto relayManager = RelayManager::NewRelayManager(ctx, l, *hostMap, c);

  // By now the PKI, firewall and lighthouse settings have been checked without opening a device or
  // socket. The guard is still armed, so this return also cancels the context.
  if (configTest) return std::unique_ptr<Control>();

  // Taken before the moves below empty the owning pointers; valid as long as the interface lives.
  Lighthouse* lhp = lh->get();
  Punchy* punchyp = punchy.get();
  HostMap* hmp = hostMap.get();
  ConnectionManager* cmp = connManager.get();
  InterfaceParams p;
  p.inside = std::move(device);
  p.sockets = std::move(sockets);
  p.pki = std::move(*pki);
  p.firewall = std::move(*fw);
  p.hostMap = std::move(hostMap);
  p.punchy = std::move(punchy);
  p.connectionManager = std::move(connManager);
  p.lightHouse = std::move(*lh);
  p.messageMetrics = std::move(messageMetrics);
  p.outsideSink = std::move(sink);
  p.handshakeManager = std::move(hsm);
  p.relayManager = std::move(relayManager);
  p.dropLocalBroadcast = dropLocalBroadcast;
  p.dropMulticast = dropMulticast;
  p.routines = routines;
  p.version = buildVersion;
  p.tryPromoteEvery = tryPromote;
  p.reQueryEvery = reQuery;
  p.reQueryWait = reQueryWait;
  p.conntrackCacheTimeout = conntrackCacheTimeout;
  p.busyPoll = c.GetDuration("busy_poll", Duration::zero());
  p.l = l;
  auto fi = Interface::NewInterface(ctx, std::move(p));
  if (!fi) {
    // The parts moved into the record are gone with it; the device and sockets closed there.
    return Errorf("failed to initialize interface: {}", fi.error().Message());
  }
  f = std::move(*fi);

  // The lighthouse was built before the interface that sends for it, so the link is closed here.
  lhp->SetSender(*f);
  f->RegisterConfigChangeCallbacks(c);
  // These three replace the built-in defaults with the configured values before any reader runs.
  // The firewall and the counters already came in through InterfaceParams.
  f->reloadDisconnectInvalid(c, true);
  f->reloadSendRecvError(c, true);
  f->reloadAcceptRecvError(c, true);
  // Must come before the task below starts, or the manager could run without its interface.
  hsmp->SetInterface(*f);
  {
    Context hctx = ctx;
    tasks.emplace_back([hsmp, hctx] { hsmp->Run(hctx); });
  }
  punchyp->Start(ctx, *f, *hmp, *lhp);

  auto stats = StatsExporter::New(ctx, l, c);
  // Fatal, unlike a DNS failure. The handshake task is already running here, so unwind has to
  // cancel and join it before it destroys the interface.
  if (!stats) return ContextualizeIfNeeded("Failed to start stats emitter", stats.error());

  {
    Interface* fp = f.get();
    Context sctx = ctx;
    Duration interval = c.GetDuration("stats.interval", std::chrono::seconds(10));
    tasks.emplace_back([fp, sctx, interval] { fp->emitStats(sctx, interval); });
  }
  // Shared because the start closure below goes into a std::function, which needs a copyable
  // closure, and has to keep the monitor alive after Main returns.
  auto monitor = std::make_shared<udp::NetworkChangeMonitor>();
  (void)c.GetBool("listen.rebind_on_network_change", true);  // Linux: the monitor never calls back

  Control::Parts parts;
  parts.f = std::move(f);
  parts.l = l;
  parts.ctx = ctx;
  parts.cancel = cancel;
  parts.sshStart = sshStart;
  parts.statsStart = *stats;
  parts.dnsStart = dnsStart;
  // This closure and the connection manager's hold raw pointers into the interface, so they may be
  // called only while Control still owns it. Nothing in them runs until then.
  parts.lighthouseStart = [lhp] { lhp->StartUpdateWorker(); };
  parts.networkChangeStart = [monitor](std::function<void()> cb) { monitor->Start(std::move(cb)); };
  parts.connectionManagerStart = [cmp](const Context& cc) { cmp->Start(cc); };
  parts.tasks = std::move(tasks);
  // Control now owns the interface, the tasks and the cancel function; a guard left armed would
  // cancel the context Control is about to use.
  guard.armed = false;
  return std::make_unique<Control>(std::move(parts));
}

}  // namespace tovek::velmor
