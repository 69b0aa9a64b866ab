// Each transfer runs through the shared Context-bound driver (common/curl/transfer.h), so a
// cancelled sign-in aborts its outstanding request at once.
#include "tovek/auth/http_client.h"

#include "common/curl/transfer.h"
#include "common/http_status.h"

#include <memory>

namespace tovek::auth {
namespace {

// Provider answers (token, discovery) are a few KiB; a larger one is refused, not buffered.
constexpr size_t kMaxBody = 1 << 20;

// Tells HttpDo why the transfer was aborted, which libcurl's write error alone would not show.
struct bodySink {
  std::string* body;
  bool tooLarge = false;
};

// The size is checked before appending, so the body never exceeds kMaxBody. With 1048000 bytes
// held, a chunk of 1000 would make 1049000, over 1048576, and is refused.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  if (sink->body->size() + size * n > kMaxBody) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, size * n);
  return size * n;
}

// Keeps the reason phrase of the last status line (the final answer after redirects).
size_t noteHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) *static_cast<std::string*>(user) = std::string(curl::ReasonPhrase(line));
  // Returning any other count would make libcurl abort the transfer.
  return size * n;
}

// Lets the early returns of HttpDo release the handle.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Pairs keep their order and duplicates stay: {"a", "x y"} and {"b", "&"} give "a=x%20y&b=%26".
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += PercentEncode(k);
    out += '=';
    out += PercentEncode(v);
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would index outside kHex. 0xC3 becomes "%C3" from
  // 12 and 3, and a blank becomes "%20", not "+".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}


// Sets up one libcurl transfer, runs it under the context and turns the result into a response or
// an error. The callbacks write into locals of this call, so those must live until Perform
// returns.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) {
  auto fail = [&](std::string_view reason) {
    return Error::New(fmt::format("{} {}: {}", req.method, Quote(req.url), reason));
  };
  if (ctx.Done()) return fail(ctx.Err().Message());
  if (Error err = curl::GlobalInit()) return fail(err.Message());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot create HTTP transfer");

  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body = formEncode(req.form);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : req.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
  bodySink sink{&resp.body};
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  std::string serverReason;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, noteHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &serverReason);
  // Keeps libcurl from using signals for time limits, which is needed when transfers run on
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Limits the first URL, and below it redirect targets, to HTTP and HTTPS, so a redirect cannot
  // lead to a local file.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the text, so body must stay alive and unchanged
    // during the transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (req.method != "GET") {
    // Other methods only replace the verb; the form is sent for POST alone.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  auto performed = curl::Perform(ctx, e);
  // An error from the driver itself comes first; otherwise the CURLcode tells how the transfer
  // ended.
  if (!performed) return fail(performed.error().Message());
  CURLcode result = *performed;
  // Must precede the check of result: the abort in appendBody also makes libcurl fail, and its
  // general write error would hide the cause.
  if (sink.tooLarge) return fail("answer body too large");
  if (result != CURLE_OK) {
    // libcurl may leave the buffer empty, in which case the general text for the code is used.
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) reason = "time limit exceeded (" + reason + ")";
    return fail(reason);
  }
  // libcurl writes through a pointer to long here, so status must keep that type.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  // HTTP/2 status lines carry no reason phrase, so the table fills in. If that has none either, a
  // status such as 299 reads "299 status code 299".
  std::string reason = serverReason.empty() ? std::string(HttpReasonPhrase(resp.status)) : serverReason;
  resp.statusLine = reason.empty() ? fmt::format("{} status code {}", resp.status, resp.status)
                                   : fmt::format("{} {}", resp.status, reason);
  return resp;
}

Result<HttpResponse> HttpGetJSON(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.url = url;
  r.headers = {"Accept: application/json"};
  r.timeout = timeout;
  return HttpDo(ctx, r);
}

Result<HttpResponse> HttpPostForm(const Context& ctx, const std::string& url,
                                  std::vector<std::pair<std::string, std::string>> form) {
  // The timeout stays 0, so only the context limits a form POST.
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.form = std::move(form);
  r.headers = {"Accept: application/json"};
  return HttpDo(ctx, r);
}

}  // namespace tovek::auth
