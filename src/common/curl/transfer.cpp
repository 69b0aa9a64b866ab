#include "common/curl/transfer.h"

#include <memory>

namespace tovek::curl {
namespace {

constexpr int kPollLimitMs = 10'000;

struct multiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

Error GlobalInit() {
  // curl_global_init is not thread-safe on every libcurl build: run it exactly once.
  static const Error err = [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK ? Error() : Errorf("http client unavailable: {}", curl_easy_strerror(rc));
  }();
  return err;
}

Result<CURLcode> Perform(const Context& ctx, CURL* easy) {
  if (Error err = ctx.Err()) return err;
  if (Error err = GlobalInit()) return err;
  std::unique_ptr<CURLM, multiDeleter> multi(curl_multi_init());
  if (!multi) return Error::New("http client unavailable");
  CURLM* m = multi.get();
  if (CURLMcode mc = curl_multi_add_handle(m, easy); mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));

  Error stopped;
  CURLMcode mc = CURLM_OK;
  bool finished = false;
  CURLcode code = CURLE_OK;
  {
    // Released at the end of this block, before the multi handle: a callback in flight on the
    // cancelling thread has returned by then.
    Context::CallbackHandle wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          finished = true;
          code = msg->data.result;
        }
      }
      if (finished || running == 0) break;
      if (Error err = ctx.Err()) {
        stopped = err;
        break;
      }
      // The cancel callback's wakeup ends this wait at once, and curl shortens it to its own
      // timers; the limit is only a backstop.
      mc = curl_multi_poll(m, nullptr, 0, kPollLimitMs, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  curl_multi_remove_handle(m, easy);
  if (stopped) return stopped;
  if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
  if (!finished) return Error::New("transfer did not finish");
  return code;
}

std::string_view ReasonPhrase(std::string_view line) {
  if (!line.starts_with("HTTP/")) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  return sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
}

}  // namespace tovek::curl
