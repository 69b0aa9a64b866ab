// The desktop app's client for the service's control socket: plain HTTP/1.1 with JSON bodies over
// the Unix stream socket "/run/tovek/tovekd.sock", on libcurl.
//
// Every exchange with the service goes through one `Client`, shared by the window's poll loop, the
// hold loop and the action runner. All members are const and thread-safe: each request uses its
// own curl handles, and a cancelled Context aborts an outstanding request at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/api.h"
#include "common/context.h"
#include "common/error.h"
#include "common/ipc.h"

namespace tovek::ipc {

// Overall limit of an ordinary request (the hold request has none).
inline constexpr std::chrono::seconds kRequestTimeout{30};

class Client {
 public:
  // `socketPath` is where the service listens; tests hand the client a path of their own.
  explicit Client(std::string socketPath = std::string(kSocketPath));

  const std::string& socketPath() const { return socketPath_; }

  // One request to http://tovekd<path>. `body`, when given, is sent as is (the typed forms send
  // one JSON object and a line break); no Content-Type or other header is set. A status below 300
  // is success, and the answer's text goes to `answer` when one is given. Any other status yields
  // the answer's JSON "error" text exactly, or "tovekd: <code> <reason>" when it carries none.
  // Transport failures, the 30 s limit and a cancelled `ctx` come back as errors of their own.
  Error Do(const Context& ctx, std::string_view method, std::string_view path, const std::string* body = nullptr,
           std::string* answer = nullptr) const;

  // The same with JSON values: `body` is sent as one JSON object and a line break; the answer of
  // a success is parsed into `answer` when one is given.
  Error Do(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
           Json* answer = nullptr) const;

  // Typed forms for the records of common/api.h and common/ipc.h (their ToJSON/FromJSON). A
  // decoding failure of the answer is returned; `answer` then holds what was decoded.
  template <class Body>
  Error Post(const Context& ctx, std::string_view path, const Body& body) const {
    std::string text = MarshalJSON(ToJSON(body)) + "\n";
    return Do(ctx, "POST", path, &text, nullptr);
  }
  template <class Body, class Answer>
  Error Post(const Context& ctx, std::string_view path, const Body& body, Answer& answer) const {
    std::string text = MarshalJSON(ToJSON(body)) + "\n", out;
    if (Error err = Do(ctx, "POST", path, &text, &out)) return err;
    return UnmarshalJSON(out, answer);
  }
  template <class Answer>
  Error Get(const Context& ctx, std::string_view path, Answer& answer) const {
    std::string out;
    if (Error err = Do(ctx, "GET", path, nullptr, &out)) return err;
    return UnmarshalJSON(out, answer);
  }

  // GET /hold without a time limit. Blocks while the service keeps the answer open; returns nil
  // when the answer ended normally, the transport error otherwise, and "tovekd: <status line>"
  // for any status other than 200.
  Error Hold(const Context& ctx) const;

  Error Connect(const Context& ctx) const { return Do(ctx, "POST", "/connect"); }
  Error Disconnect(const Context& ctx) const { return Do(ctx, "POST", "/disconnect"); }
  Error Logout(const Context& ctx) const { return Do(ctx, "POST", "/logout"); }
  Error LeaveRoom(const Context& ctx) const { return Do(ctx, "POST", "/room/leave"); }

 private:
  std::string socketPath_;
};

}  // namespace tovek::ipc
