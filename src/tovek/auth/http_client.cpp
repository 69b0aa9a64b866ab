// libcurl runs each transfer through a private multi handle so that the wait can be woken by the
// context's cancel callback instead of polling it.
#include "tovek/auth/http_client.h"

#include "common/http_status.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace tovek::auth {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps the reason phrase of the last status line (the final answer after redirects).
size_t noteHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    std::string reason;
    if (sp2 != std::string_view::npos) {
      reason = std::string(line.substr(sp2 + 1));
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
    }
    *static_cast<std::string*>(user) = reason;
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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


Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) {
  globalInit();
  auto fail = [&](std::string_view reason) {
    return Error::New(fmt::format("{} {}: {}", req.method, Quote(req.url), reason));
  };
  if (ctx.Done()) return fail(ctx.Err().Message());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot create HTTP transfer");

  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body = formEncode(req.form);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : req.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp.body);
  std::string serverReason;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, noteHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &serverReason);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi.get(), e);
  std::atomic<bool> cancelled{false};
  CURLM* m = multi.get();
  auto wake = ctx.OnCancel([&] {
    cancelled = true;
    curl_multi_wakeup(m);
  });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return fail(curl_multi_strerror(mc));
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (cancelled) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (cancelled) break;
  }
  wake.Release();
  curl_multi_remove_handle(m, e);
  if (cancelled) return fail(ctx.Err().Message());
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) reason = "time limit exceeded (" + reason + ")";
    return fail(reason);
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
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
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.form = std::move(form);
  r.headers = {"Accept: application/json"};
  return HttpDo(ctx, r);
}

}  // namespace tovek::auth
