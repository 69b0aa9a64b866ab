/*
 * Turns "host:port" texts into a set of addresses and keeps that set current. The factory parses
 * the texts and publishes the literal addresses at once; if an entry is a name, it also starts a
 * thread that loops over `refresh`. A pass builds a new set from the literals and the resolver's
 * answers, publishes it when it differs from the current one, then calls the change function. The
 * entries and settings are written before the thread starts and left alone afterwards, so the
 * thread reads them without a lock.
 */
#include "velmor/hostmap/hostname_results.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace tovek::velmor {

namespace {

std::string setText(const std::set<AddrPort>& s) {
  std::string out = "[";
  for (const auto& a : s) {
    // The opening bracket makes the size 1, so the space is skipped before the first element: two
    // entries give "[a b]", an empty set "[]".
    if (out.size() > 1) out += ' ';
    a.AppendTo(out);
  }
  return out + "]";
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return Errorf("address {}: missing ']' in address", s);
    if (close + 1 >= s.size() || s[close + 1] != ':') return Errorf("address {}: missing port in address", s);
    // For "[::1]:80" `close` is 4, so the host is the 3 characters from 1 and the port starts at
    // 6.
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Errorf("address {}: missing port in address", s);
  // An IPv6 address without brackets ends up here, because its last colon could belong to the
  // address or to the port.
  if (s.substr(0, colon).find(':') != std::string_view::npos) return Errorf("address {}: too many colons in address", s);
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

Result<std::vector<Addr>> SystemResolve(const std::string& host, const std::string& network, Duration timeout) {
  addrinfo hints{};
  hints.ai_family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from returning the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  gaicb req{};
  req.ar_name = host.c_str();
  req.ar_request = &hints;
  gaicb* list[1] = {&req};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return Errorf("lookup {}: {}", host, gai_strerror(rc));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // gai_suspend can return early, for example on a signal, so the state is tested again and the
  // remaining time worked out anew on each turn.
  while (gai_error(&req) == EAI_INPROGRESS) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // tv_nsec must stay below one second: 2.5 s becomes 2 and 500000000.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    gai_suspend(list, 1, &ts);
  }
  if (gai_error(&req) == EAI_INPROGRESS) {
    // The request still borrows `req` and `hints`: it must end before they go out of scope.
    if (gai_cancel(&req) == EAI_NOTCANCELED) {
      while (gai_error(&req) == EAI_INPROGRESS) gai_suspend(list, 1, nullptr);
    }
    if (req.ar_result) freeaddrinfo(req.ar_result);
    return Errorf("lookup {}: i/o timeout", host);
  }
  int rc = gai_error(&req);
  if (rc != 0) return Errorf("lookup {}: {}", host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
  std::vector<Addr> out;
  for (addrinfo* ai = req.ar_result; ai != nullptr; ai = ai->ai_next) {
    if (auto ap = AddrPort::FromSockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(ap->addr().WithoutZone());
  }
  freeaddrinfo(req.ar_result);
  return out;
}

Result<std::shared_ptr<HostnameResults>> HostnameResults::NewHostnameResults(
    const Context& ctx, Logger l, Duration refreshInterval, std::string network, Duration lookupTimeout,
    std::function<void()> onChange, const std::vector<std::string>& hostPorts, Resolver resolver) {
  std::shared_ptr<HostnameResults> r(new HostnameResults());
  r->network = std::move(network);
  r->lookupTimeout = lookupTimeout;
  r->l = std::move(l);
  r->resolver = std::move(resolver);
  r->onChange = std::move(onChange);
  auto initial = std::make_shared<std::set<AddrPort>>();
  bool anyName = false;
  for (const auto& hp : hostPorts) {
    auto split = SplitHostPort(hp);
    if (!split) return split.error();
    const auto& [host, portText] = *split;
    uint32_t port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first non-digit, so "80x" is caught by the `end` test. Parsing into
    // 32 bits lets 70000 be read and then refused instead of being cut to 16 bits.
    if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() || port > 65535) {
      return Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(portText));
    }
    r->hostnames.push_back({host, static_cast<uint16_t>(port)});
    if (auto a = Addr::Parse(host)) {
      initial->insert(AddrPort(a->Unmap(), static_cast<uint16_t>(port)));
    } else {
      anyName = true;
    }
  }
  r->ips.Store(std::move(initial));
  if (!anyName) return r;

  auto [child, cancel] = Context::WithCancel(ctx);
  r->cancelFn = cancel;
  if (refreshInterval <= Duration::zero()) refreshInterval = std::chrono::seconds(30);
  // The thread gets a plain pointer because a shared_ptr would keep the object alive from its own
  // thread, and the destructor that stops the thread could not run.
  HostnameResults* self = r.get();
  // Stopped by Cancel, by the end of ctx, or by the destructor (which cancels, then joins).
  r->task = std::jthread([self, child, refreshInterval] {
    for (;;) {
      self->refresh();
      if (child.WaitFor(refreshInterval)) return;
    }
  });
  return r;
}

HostnameResults::~HostnameResults() {
  // Cancelling first ends the wait between passes; a bare join would last until `ctx` ends.
  Cancel();
  if (task.joinable()) task.join();
}

void HostnameResults::Cancel() {
  if (cancelFn) cancelFn();
}

std::vector<AddrPort> HostnameResults::GetAddrs() const {
  auto s = ips.Load();
  return s ? std::vector<AddrPort>(s->begin(), s->end()) : std::vector<AddrPort>{};
}

void HostnameResults::refresh() {
  auto fresh = std::make_shared<std::set<AddrPort>>();
  for (const auto& hp : hostnames) {
    if (auto a = Addr::Parse(hp.name)) {
      fresh->insert(AddrPort(a->Unmap(), hp.port));
      continue;
    }
    auto r = resolver(hp.name, network, lookupTimeout);
    // A failed lookup adds nothing, so addresses this name gave earlier leave the set unless
    // another entry supplies them.
    if (!r) {
      l.Error("DNS resolution failed for static_map host",
              {{"hostname", hp.name}, {"network", network}, {"error", r.error()}});
      continue;
    }
    for (const auto& a : *r) fresh->insert(AddrPort(a.Unmap(), hp.port));
  }
  auto cur = ips.Load();
  if (cur && *cur == *fresh) return;
  l.Info("DNS results changed for host list",
         {{"origSet", cur ? setText(*cur) : std::string("[]")}, {"newSet", setText(*fresh)}});
  // Published before the callback, so a callback that reads `GetAddrs` sees the new set.
  ips.Store(std::move(fresh));
  if (onChange) onChange();
}

}  // namespace tovek::velmor
