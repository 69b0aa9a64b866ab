/*
 * Sends HTTP requests through libcurl and builds the coordination server's calls on top of them.
 * The public calls pass a method, path and optional JSON body through `call` into `doRequest`,
 * which runs `sendHTTP`, sorts the answer by status and hands parsed JSON back for decoding. Each
 * request has its own easy handle, attached to one process-wide share whose mutexes guard the
 * pooled data. The curl callbacks write into a `transfer` on `sendHTTP`'s stack, so it must
 * outlive the curl run. Transport failures come back wrapped with method and URL, a 401 as a fixed
 * sentinel and other refusals as `statusError`.
 */
#include "tovekd/coord_client.h"

#include "common/curl/transfer.h"
#include "common/http_status.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tovek::tovekd {
namespace {

// Largest answer body read into memory; coordination and identity answers are a few KiB.
constexpr size_t kMaxBody = 16 << 20;

// libcurl's process-wide state: the global init and one share object that pools connections,
// DNS answers and TLS sessions across all requests (the equivalent of one shared transport).
class curlShared {
 public:
  // The local static is built once even when several threads send their first request together, so
  // curl's global setup is done before any handle is made.
  static curlShared& Get() {
    static curlShared* s = new curlShared();  // never destroyed: requests may run during exit
    return *s;
  }
  CURLSH* share() const { return share_; }
  bool ok() const { return share_ != nullptr; }

 private:
  // If a step fails, `share_` stays null and `ok()` reports false for the rest of the process;
  // `sendHTTP` then refuses every request, as nothing retries the setup.
  curlShared() {
    if (curl::GlobalInit()) return;
    share_ = curl_share_init();
    if (!share_) return;
    // The callbacks and their user data are in place before any kind of data is shared. Curl keeps
    // `this`, so the object must not move.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &curlShared::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &curlShared::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<curlShared*>(self)->mus_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<curlShared*>(self)->mus_[index(data)].unlock();
  }
  // Lock and unlock must both map through here, so that the mutex released is the one taken. A
  // kind beyond the array falls back to mutex 0 instead of indexing past the end.
  static size_t index(curl_lock_data d) {
    auto i = static_cast<size_t>(d);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mus_;
};

// What the callbacks collect for one request. `tooLarge` tells the deliberate abort in `onBody`
// from other failures, which curl's result code alone would not.
struct transfer {
  httpResponse resp;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  // The body arrives in chunks, so the limit is checked against the running total before
  // appending: exactly 16777216 bytes pass, one more is refused.
  if (t->resp.body.size() + len > kMaxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found"); HTTP/2 has none.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  // One transfer can bring several status lines, such as an interim 1xx answer or a proxy's reply
  // to CONNECT. Each overwrites the one before, so the final answer's phrase remains.
  if (line.starts_with("HTTP/")) t->resp.statusLine = std::string(curl::ReasonPhrase(line));
  return size * n;
}


// A variable set to nothing counts as unset, so curl is not handed an empty certificate path.
const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The NO_PROXY list from the environment plus the loopback hosts, which never go via a proxy.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  // The first non-empty variable wins, upper case first: NO_PROXY=intranet puts "intranet," before
  // the loopback hosts. The option set from this list replaces curl's own reading of these
  // variables, so they have to be merged here.
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = envOrNull(name)) {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

// Go-style operation name for transport errors: "Post", "Get".
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

struct curlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct curlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<httpResponse> sendHTTP(const Context& ctx, const httpRequest& req, Duration timeout) {
  const std::string where = fmt::format("{} {}", opName(req.method), Quote(req.url));
  auto fail = [&](const Error& cause) { return Error::Wrap(where, cause); };
  // A context that has already ended fails here, before any handle is made or connection tried.
  if (Error err = ctx.Err()) return fail(err);

  curlShared& shared = curlShared::Get();
  if (!shared.ok()) return fail(Error::New("http client unavailable"));

  std::unique_ptr<CURL, curlEasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Error::New("http client unavailable"));
  CURL* e = easy.get();

  // Curl stores only pointers to `t`, `errbuf` and the header list, so all three must stay in
  // place until the transfer is over.
  transfer t;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::unique_ptr<curl_slist, curlSlistDeleter> headers;
  // Appending returns the same head for a non-empty list. The old pointer is released first,
  // because `reset` would otherwise free the list that was just extended.
  auto addHeader = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
  addHeader("Expect:");  // no 100-continue round trip for larger bodies
  const std::string noProxy = noProxyList();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();

  curl_easy_setopt(e, CURLOPT_SHARE, shared.share());
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  // Curl reads 0 as no limit at all, so a timeout that is negative or rounds down to 0 becomes 1
  // ms: 400 microseconds cast to 0 and are sent as 1.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, "tovekd");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (const char* file = envOrNull("SSL_CERT_FILE")) {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  } else if (const char* bundle = envOrNull("CURL_CA_BUNDLE")) {
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
  }
  if (const char* dir = envOrNull("SSL_CERT_DIR")) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  if (req.basicAuth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basicAuth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basicAuth->second.c_str());
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // The post fields supply the body, while the custom method replaces just the word in the
    // request line, so PUT or DELETE work the same way as POST. Curl does not copy the body, so
    // `req` must stay unchanged during the transfer; the explicit size lets it hold NUL bytes.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  auto performed = curl::Perform(ctx, e);
  if (!performed) return fail(performed.error());
  CURLcode rc = *performed;
  // Checked before `rc`, because the abort in `onBody` also makes curl return a write error, whose
  // text would hide the real reason.
  if (t.tooLarge) return fail(Error::New("answer body too large"));
  if (rc != CURLE_OK) {
    // Curl does not fill the buffer for every failure. It starts zeroed, so a first byte of 0
    // means no detail was written and the generic text for the code is used.
    std::string detail = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return fail(Error::New(detail));
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  // `onHeader` left a bare phrase, or nothing for HTTP/2, where the phrase is looked up by code
  // instead. Should the lookup give no text, "599 " is trimmed to "599"; the digits stop the
  // trimming loop before the string runs empty.
  if (t.resp.statusLine.empty()) {
    t.resp.statusLine = fmt::format("{} {}", status, HttpReasonPhrase(t.resp.status));
    while (t.resp.statusLine.back() == ' ') t.resp.statusLine.pop_back();
  } else {
    t.resp.statusLine = fmt::format("{} {}", status, t.resp.statusLine);
  }
  return std::move(t.resp);
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Works on bytes, not characters, and unsigned so that the shift below gives 0 to 15 even from
    // 0x80 up: "a b/é" in UTF-8 becomes "a+b%2F%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

const Error& errSignInRejected() {
  static const Error e = Error::Sentinel("the server rejected the sign-in, please sign in again");
  return e;
}

bool isNotFound(const Error& err) {
  const auto* se = err.As<statusError>();
  return se != nullptr && se->status == 404;
}

Error checkServerURL(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid server URL {}", Quote(text)); };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid();
  }
  // scheme ":" "//" authority path, with the scheme's letters case-insensitive (RFC 3986, 3.1).
  std::string scheme;
  std::string_view rest = text;
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
    size_t i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    // Without a colon here there is no scheme, so "example.org/x" is refused below.
    // "localhost:8080" reads as scheme "localhost" with the rest "8080" and fails for want of
    // "//".
    if (i < text.size() && text[i] == ':') {
      for (char c : text.substr(0, i)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      rest = text.substr(i + 1);
    }
  } else if (!text.empty() && text[0] == ':') {
    return invalid();
  }
  // Cut before the authority is taken, so a query directly after the host does not become part of
  // its name. When the mark is absent, `find` gives npos and the whole text stays.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (scheme.empty() || !rest.starts_with("//")) return invalid();  // no host part
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view name;
  std::string_view port;
  // An IPv6 address contains colons itself, so its port is looked for only after the bracket:
  // "[::1]:80" gives name "::1" and port "80".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return invalid();
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return invalid();
    port = after.empty() ? after : after.substr(1);
  } else {
    // Splitting at the last colon leaves any earlier one in the name, where the character check
    // refuses it. Bytes from 0x80 up are let through for non-ASCII host names.
    size_t colon = host.rfind(':');
    name = host.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
    for (char c : name) {
      auto u = static_cast<unsigned char>(c);
      bool ok = u >= 0x80 || std::isalnum(u) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
      if (!ok) return invalid();
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return invalid();
  }
  if (name.empty()) return invalid();
  if (scheme == "https") return {};
  if (scheme == "http" && (name == "localhost" || name == "127.0.0.1")) return {};
  return Error::New("server URL must use https");
}

// The request paths begin with a slash, so trailing ones are dropped to avoid doubling: a base
// ending in "/api//" plus "/v1/rooms" ends in "/api/v1/rooms".
coordClient::coordClient(std::string_view serverURL) : baseURL_(serverURL) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

Error coordClient::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                             std::string_view token, const OrderedJson* request, Json* answer) {
  httpRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  if (request) req.body = MarshalJSON(*request) + "\n";
  req.headers = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};

  auto resp = sendHTTP(ctx, req, timeout_);
  if (!resp) return resp.error();
  // Decided before the body is looked at, so callers get the same sentinel whatever text the
  // server sent.
  if (resp->status == 401) return errSignInRejected();
  if (resp->status < 300) {
    // A caller that wants no answer succeeds here without the body being parsed, so it need not be
    // JSON.
    if (!answer) return {};
    auto j = ParseJSON(resp->body);
    if (!j) return j.error();
    *answer = std::move(*j);
    return {};
  }
  api::ErrorBody body;
  // A true result from `UnmarshalJSON` is an error. A body that does not parse, such as a proxy's
  // HTML page, or one without error text falls back to a status line like "502 Bad Gateway".
  if (UnmarshalJSON(resp->body, body) || body.Error.empty()) body.Error = resp->statusLine;
  return Error::Make<statusError>(resp->status, std::move(body.Error));
}

// Defined in this source file, so only code here can instantiate it. An error from the request or
// from decoding is returned unchanged.
template <class Ans>
Result<Ans> coordClient::call(const Context& ctx, std::string_view method, std::string_view path,
                              std::string_view token, const OrderedJson* request) {
  Json ans;
  if (Error err = doRequest(ctx, method, path, token, request, &ans)) return err;
  Ans out;
  if (Error err = FromJSON(ans, out)) return err;
  return out;
}

Result<api::EnrollResponse> coordClient::enroll(const Context& ctx, std::string_view token,
                                                const api::EnrollRequest& req) {
  OrderedJson body = ToJSON(req);
  return call<api::EnrollResponse>(ctx, "POST", "/v1/enroll", token, &body);
}

Result<api::RoomInfo> coordClient::createRoom(const Context& ctx, std::string_view token, std::string_view name) {
  OrderedJson body = ToJSON(api::CreateRoomRequest{std::string(name)});
  return call<api::RoomInfo>(ctx, "POST", "/v1/rooms", token, &body);
}

Result<api::PeersResponse> coordClient::peers(const Context& ctx, std::string_view token,
                                              std::string_view deviceID) {
  // Escaping keeps a '&' or '#' in the id from ending the parameter early; the null request leaves
  // the body empty.
  return call<api::PeersResponse>(ctx, "GET", "/v1/peers?device_id=" + queryEscape(deviceID), token, nullptr);
}

}  // namespace tovek::tovekd
