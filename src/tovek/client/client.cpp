// Requests run on a curl easy handle through the shared Context-bound driver
// (common/curl/transfer.h), so that cancelling the caller's Context aborts a request at once.
// Connections are not kept between requests: over a local socket a new one costs little.
#include "tovek/client/client.h"

#include "common/curl/transfer.h"
#include "common/http_status.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace tovek::ipc {
namespace {

// What one transfer has received. The curl callbacks write to it through a raw pointer, so it must
// outlive the transfer.
struct Exchange {
  long status = 0;
  std::string statusLine;  // "502 Bad Gateway"
  std::string body;
  bool keepBody = true;
};

// Called by curl once per header line. Returning anything but the full size would make curl abort
// the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 502 Bad Gateway\r\n": a new status line (after 1xx answers) replaces the last.
    auto sp = line.find(' ');
    // Keeps what follows the first space, here "502 Bad Gateway"; a line without a space leaves
    // the text empty.
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    x->statusLine = std::string(rest);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // Dropped data is still reported as consumed, so the transfer goes on without the body growing
  // in memory.
  if (x->keepBody) x->body.append(data, size * n);
  return size * n;
}


// "502 Bad Gateway": the received line, with the standard reason filled in when it had none.
std::string statusText(const Exchange& x) {
  // `status` must be filled in before this is called. A bare "502" has no space, so it is rebuilt
  // from the number; a code without a known reason stays a bare number.
  std::string s = x.statusLine;
  if (s.empty() || s.find(' ') == std::string::npos) {
    s = std::to_string(x.status);
    if (auto r = HttpReasonPhrase(x.status); !r.empty()) s += " " + std::string(r);
  }
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

Error transportError(std::string_view method, std::string_view path, std::string_view reason) {
  return Error::New(fmt::format("{} \"http://tovekd{}\": {}", method, path, reason));
}

// Runs the transfer until it ends or `ctx` is done.
Error perform(const Context& ctx, CURL* easy, const std::string& socketPath, std::string_view method,
              std::string_view path) {
  // Two layers of failure: the driver itself may fail, or it ran and the transfer ended with the
  // curl code handled below.
  auto performed = curl::Perform(ctx, easy);
  if (!performed) return transportError(method, path, performed.error().Message());
  CURLcode result = *performed;
  if (result == CURLE_OK) return {};

  // Checked before the curl code, so a cancelled or expired context is reported as such and not as
  // whatever curl made of the abort.
  if (ctx.Done()) return transportError(method, path, ctx.Err().Message());
  switch (result) {
    case CURLE_COULDNT_CONNECT: {
      // The system's reason tells a missing socket from a refused one: ENOENT ends in "no such
      // file or directory". Only the reason is lower-cased, since the socket path is
      // case-sensitive.
      long osErr = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
      std::string why = osErr ? lower(std::strerror(static_cast<int>(osErr))) : "connection refused";
      return transportError(method, path, fmt::format("connect {}: {}", socketPath, why));
    }
    case CURLE_OPERATION_TIMEDOUT:
      return transportError(method, path, "request timed out");
    case CURLE_GOT_NOTHING:
      return transportError(method, path, "the service closed the connection without an answer");
    default:
      return transportError(method, path, lower(curl_easy_strerror(result)));
  }
}

// Sets what all requests share. curl keeps the addresses of `x` and `headers`, so both must
// outlive the returned handle, which is null when curl cannot create one.
EasyPtr newEasy(const std::string& socketPath, std::string_view method, std::string_view path, Exchange& x,
                curl_slist* headers) {
  EasyPtr easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return easy;
  CURL* e = easy.get();
  std::string url = "http://tovekd" + std::string(path);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // The connection goes to this socket, so the host name "tovekd" is never looked up; it only
  // completes the URL and the Host header.
  curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  // Keeps curl from using signals for timeouts, which would be unsafe with requests running on
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  return easy;
}

// curl adds Accept, and a form Content-Type for bodies; the service is sent neither.
curl_slist* bareHeaders() {
  // A name with nothing after the colon tells curl to leave that header out. Without "Expect:"
  // curl could hold back a larger body while waiting for a 100 answer.
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Accept:");
  h = curl_slist_append(h, "Content-Type:");
  h = curl_slist_append(h, "Expect:");
  return h;
}

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

Client::Client(std::string socketPath) : socketPath_(std::move(socketPath)) {
  (void)curl::GlobalInit();  // before the first easy handle; a failure shows on every request
}

Error Client::Do(const Context& ctx, std::string_view method, std::string_view path, const std::string* body,
                 std::string* answer) const {
  // `x` and `headers` are declared before the handle, so the handle that points at them is
  // destroyed first.
  Exchange x;
  SlistPtr headers(bareHeaders(), &curl_slist_free_all);
  EasyPtr easy = newEasy(socketPath_, method, path, x, headers.get());
  if (!easy) return transportError(method, path, "cannot start a transfer");
  CURL* e = easy.get();
  std::string methodText(method);  // CUSTOMREQUEST keeps a pointer
  if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  // A POST without a body still needs an explicit empty one; otherwise curl would read the body
  // from its read callback, by default standard input.
  if (method == "POST" || body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl does not copy this data; the caller's string has to stay unchanged until `perform`
    // returns. The explicit size below lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  }
  // Counts from the start of the transfer, connecting included; running out shows up in `perform`
  // as "request timed out".
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));

  if (Error err = perform(ctx, e, socketPath_, method, path)) return err;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &x.status);
  // Redirects are not followed, so a 3xx answer falls through to the error texts below.
  if (x.status < 300) {
    if (answer) *answer = std::move(x.body);
    return {};
  }
  api::ErrorBody eb;
  // `UnmarshalJSON` returns an error, so the negation means the body decoded. An empty or non-JSON
  // body falls through to the status line.
  if (!UnmarshalJSON(x.body, eb) && !eb.Error.empty()) return Error::New(eb.Error);
  return Error::New("tovekd: " + statusText(x));
}

Error Client::Do(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                 Json* answer) const {
  std::string text, out;
  if (body) text = MarshalJSON(OrderedJson(*body)) + "\n";
  // Null pointers are passed on as null, so no body is sent and no answer is kept unless the
  // caller asked for it. `*answer` is assigned only after a successful parse.
  if (Error err = Do(ctx, method, path, body ? &text : nullptr, answer ? &out : nullptr)) return err;
  if (!answer) return {};
  auto parsed = ParseJSON(out);
  if (!parsed) return parsed.error();
  *answer = std::move(*parsed);
  return {};
}

// Sets no timeout, so the call lasts until the service ends the answer, the transport fails or
// `ctx` is done.
Error Client::Hold(const Context& ctx) const {
  Exchange x;
  x.keepBody = false;  // whatever the service sends is read and dropped
  SlistPtr headers(bareHeaders(), &curl_slist_free_all);
  EasyPtr easy = newEasy(socketPath_, "GET", "/hold", x, headers.get());
  if (!easy) return transportError("GET", "/hold", "cannot start a transfer");
  if (Error err = perform(ctx, easy.get(), socketPath_, "GET", "/hold")) {
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &x.status);
    // The status may have arrived before the transfer broke off, and a refusal says more than the
    // transport error. 0 means no status was received; after a 200 the transport error is the real
    // cause.
    if (x.status != 0 && x.status != 200) return Error::New("tovekd: " + statusText(x));
    return err;
  }
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &x.status);
  if (x.status != 200) return Error::New("tovekd: " + statusText(x));
  return {};
}

}  // namespace tovek::ipc
