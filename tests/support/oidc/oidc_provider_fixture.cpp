/*
 * Runs the provider and the sign-in script as Node child processes and turns what they print into
 * typed results. Start spawns the provider, waits for one line of JSON on its stdout and takes the
 * issuer and port from it; the other calls depend on that issuer. SignIn runs a second script to
 * completion, while Revoke and Stats call the provider's test routes over HTTP with libcurl. The
 * stderr of all these processes goes to one temporary log, whose end is quoted in error messages
 * and which the destructor removes.
 */
#include "support/oidc/oidc_provider_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tovek::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cold Node start may take on a loaded two-core machine.
constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kScriptLimit{60};

// Returns at most the last 2000 bytes of a file, so a 5000-byte log gives bytes 3000 to 4999. A
// file that cannot be opened gives an empty string.
std::string tail(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// Starts `argv` with stdout on a pipe (returned in `out`) and stderr appended to `errPath`.
Result<pid_t> spawn(const std::vector<std::string>& argv, int& out, const std::string& errPath) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other children; the dup2 action below gives this
  // child a stdout copy without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  // Append mode lets the provider and the sign-in scripts write to the same log without
  // overwriting each other.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // After the spawn the parent also closes its write end, since a copy left open would keep
  // readUntil from ever seeing EOF.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(fds[0]);
    return Errorf("start {}: {}", argv[0], std::strerror(rc));
  }
  out = fds[0];
  return pid;
}

// Reads from `fd` until `done(buffer)` or EOF or the deadline. False on timeout.
bool readUntil(int fd, std::string& buf, Clock::time_point deadline, bool (*done)(const std::string&)) {
  char chunk[4096];
  // EOF returns true even if the condition was never met, so a caller that needs the condition
  // must test the buffer again, as Start does.
  while (!done(buf)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Each wait is capped at one second, which also keeps the value within int; a wait that ends
    // without data goes back to the deadline check.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return true;  // EOF
    buf.append(chunk, static_cast<size_t>(r));
  }
  return true;
}

// Asks with SIGTERM, checks every 20 ms for up to 5 seconds, then uses SIGKILL. Either way the
// child is reaped, so no zombie stays behind.
void stopProcess(pid_t pid) {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach, and -1
  // is the value of pid_ when nothing was started.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Runs a script to completion and returns its stdout.
Result<std::string> runScript(const std::vector<std::string>& argv, const std::string& errPath) {
  int out = -1;
  auto pid = spawn(argv, out, errPath);
  if (!pid) return pid.error();
  std::string buf;
  // The condition is never true, so this reads until the script closes its stdout or the time
  // limit passes.
  bool finished = readUntil(out, buf, Clock::now() + kScriptLimit, [](const std::string&) { return false; });
  ::close(out);
  if (!finished) {
    stopProcess(*pid);
    // argv[0] is the interpreter and argv[1] the script, so callers must pass at least two
    // entries.
    return Errorf("{} did not finish in time: {}", argv[1], tail(errPath));
  }
  int status = 0;
  ::waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Errorf("{} failed: {}", argv[1], tail(errPath));
  return buf;
}

// libcurl may deliver a body in several pieces, not null-terminated. Returning anything other than
// the full byte count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A plain HTTP request to the provider's test routes.
Result<std::pair<long, std::string>> httpCall(const std::string& url, const std::string* form) {
  CURL* c = curl_easy_init();
  if (!c) return Error::New("curl_easy_init failed");
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Ignores proxy settings from the environment, which could otherwise send these loopback
  // requests elsewhere.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Setting the fields turns the request into a POST; a null form leaves it a GET. libcurl does
  // not copy the string, so it must stay alive until the transfer ends.
  if (form) curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return Errorf("{}: {}", url, curl_easy_strerror(rc));
  // An HTTP error status is still a completed transfer here, so it is returned with the body for
  // the caller to judge.
  return std::make_pair(status, body);
}

// Escapes a value for a form body. A raw plus sign would be decoded as a space, so "a+b" becomes
// "a%2Bb".
std::string urlEncode(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

std::string OIDCProvider::SourceDir() {
  // The environment variable overrides the path compiled in; an empty one counts as unset.
  if (const char* d = std::getenv("TOVEK_SOURCE_DIR"); d && *d) return d;
  return TOVEK_SOURCE_DIR;
}

Result<std::unique_ptr<OIDCProvider>> OIDCProvider::Start(const OIDCProviderOptions& opts) {
  const std::string root = SourceDir();
  if (::access((root + "/tools/test-peers/node_modules/oidc-provider").c_str(), F_OK) != 0) {
    return Error::New("the Node test peers are not installed: run scripts/setup-test-peers");
  }
  // Created before the log and the process, so that each later early return cleans up through the
  // destructor. The constructor is private, which rules out make_unique.
  std::unique_ptr<OIDCProvider> p(new OIDCProvider());
  p->opts_ = opts;
  // mkstemp replaces the X characters in place, so this must be a writable array.
  char logTemplate[] = "/tmp/tovek-oidc-provider-XXXXXX";
  int logFd = ::mkstemp(logTemplate);
  if (logFd < 0) return Errorf("mkstemp: {}", std::strerror(errno));
  ::close(logFd);
  p->logPath_ = logTemplate;

  std::vector<std::string> argv = {"node",
                                   root + "/tests/support/oidc/provider.mjs",
                                   "--port",
                                   std::to_string(opts.port),
                                   "--client-id",
                                   opts.clientID,
                                   "--id-token-ttl",
                                   std::to_string(opts.idTokenTTL.count()),
                                   "--access-token-ttl",
                                   std::to_string(opts.accessTokenTTL.count())};
  // Zero leaves the option out; 10 seconds is passed as "--sign-in-id-token-ttl" and "10".
  if (opts.signInIDTokenTTL.count() > 0) {
    argv.push_back("--sign-in-id-token-ttl");
    argv.push_back(std::to_string(opts.signInIDTokenTTL.count()));
  }
  for (const auto& uri : opts.redirectURIs) {
    argv.push_back("--redirect-uri");
    argv.push_back(uri);
  }
  if (!opts.confidentialClient.empty()) {
    argv.push_back("--confidential-client");
    argv.push_back(opts.confidentialClient);
  }
  int out = -1;
  auto pid = spawn(argv, out, p->logPath_);
  if (!pid) return pid.error();
  p->pid_ = *pid;  // from here on the destructor ends the process

  std::string line;
  bool ok = readUntil(out, line, Clock::now() + kStartLimit,
                      [](const std::string& b) { return b.find('\n') != std::string::npos; });
  ::close(out);
  // The second test catches a provider that exited before printing a full line, which readUntil
  // reports as EOF and not as a timeout.
  if (!ok || line.find('\n') == std::string::npos) {
    return Errorf("the OIDC provider did not start: {}", tail(p->logPath_));
  }
  try {
    auto j = nlohmann::json::parse(line.substr(0, line.find('\n')));
    p->issuer_ = j.at("issuer").get<std::string>();
    // Taken from the provider's answer and not from the options, because a requested port of 0
    // lets it pick one.
    p->port_ = j.at("port").get<uint16_t>();
  } catch (const std::exception& e) {
    return Errorf("the OIDC provider printed {}: {}", Quote(line), e.what());
  }
  return p;
}

OIDCProvider::~OIDCProvider() {
  stopProcess(pid_);
  if (!logPath_.empty()) ::unlink(logPath_.c_str());
}

Result<OIDCTokens> OIDCProvider::SignIn(const std::string& user, const std::string& scope) {
  auto out = runScript({"node", SourceDir() + "/tests/support/oidc/code_flow.mjs", "--issuer", issuer_, "--client-id",
                        opts_.clientID, "--scope", scope, "--login", user},
                       logPath_);
  if (!out) return out.error();
  try {
    auto j = nlohmann::json::parse(*out);
    OIDCTokens t;
    // A key missing from the answer leaves its field empty or zero, so a sign-in without a refresh
    // token still succeeds; a value of the wrong type throws and becomes an error.
    t.accessToken = j.value("access_token", "");
    t.refreshToken = j.value("refresh_token", "");
    t.idToken = j.value("id_token", "");
    t.tokenType = j.value("token_type", "");
    t.scope = j.value("scope", "");
    t.expiresIn = j.value("expires_in", int64_t{0});
    t.expiry = j.value("expiry", "");
    return t;
  } catch (const std::exception& e) {
    return Errorf("code flow printed no token answer: {}", e.what());
  }
}

Error OIDCProvider::Revoke(const std::string& refreshToken) {
  std::string form = "token=" + urlEncode(refreshToken);
  auto r = httpCall(issuer_ + "/_test/revoke", &form);
  if (!r) return r.error();
  if (r->first != 204) return Errorf("revoke: {} {}", r->first, r->second);
  return {};
}

Result<OIDCStats> OIDCProvider::Stats() {
  auto r = httpCall(issuer_ + "/_test/stats", nullptr);
  if (!r) return r.error();
  try {
    auto j = nlohmann::json::parse(r->second);
    OIDCStats s;
    // at() throws on a missing counter, so a changed answer format is reported as an error and not
    // read as zero.
    s.codeGrants = j.at("grants").at("authorization_code").get<int>();
    s.refreshGrants = j.at("grants").at("refresh_token").get<int>();
    s.basicRequests = j.at("token_requests").at("basic").get<int>();
    s.bodyRequests = j.at("token_requests").at("body").get<int>();
    return s;
  } catch (const std::exception& e) {
    return Errorf("stats: {}", e.what());
  }
}

}  // namespace tovek::testing
