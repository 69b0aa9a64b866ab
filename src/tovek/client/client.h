// The desktop app's client for the service's control socket: plain HTTP/1.1 with JSON bodies over
// the Unix stream socket "/run/tovek/tovekd.sock", on libcurl.
//
// Every exchange with the service goes through one `Client`, shared by the window's poll loop, the
// hold loop and the action runner. All members are const and thread-safe: each request uses its
// own curl handles, and a cancelled Context aborts an outstanding request at once.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/context.h"
#include "common/error.h"

namespace tovek::ipc {

// Where the service listens. Tests hand the client another path.
inline constexpr std::string_view kDefaultSocketPath = "/run/tovek/tovekd.sock";
// Overall limit of an ordinary request (the hold request has none).
inline constexpr std::chrono::seconds kRequestTimeout{30};

class Client {
 public:
  explicit Client(std::string socketPath = std::string(kDefaultSocketPath));

  const std::string& socketPath() const { return socketPath_; }

  // One request: `body`, when given, is sent as one JSON object and a line break; no Content-Type
  // or other header is set. A status below 300 is success and decodes the answer into `answer`
  // when one is given. Any other status yields the answer's JSON "error" text exactly, or
  // "tovekd: <code> <reason>" when the answer carries none. Transport failures, time-outs (30 s)
  // and a cancelled `ctx` come back as errors of their own.
  Error Do(const Context& ctx, std::string_view method, std::string_view path,
           const nlohmann::json* body = nullptr, nlohmann::json* answer = nullptr) const;

  // Typed forms of Do for records with nlohmann to_json/from_json.
  template <class Body>
  Error Post(const Context& ctx, std::string_view path, const Body& body) const {
    nlohmann::json j = body;
    return Do(ctx, "POST", path, &j, nullptr);
  }
  template <class Body, class Answer>
  Error Post(const Context& ctx, std::string_view path, const Body& body, Answer& answer) const {
    nlohmann::json j = body, out;
    if (auto err = Do(ctx, "POST", path, &j, &out)) return err;
    return decodeInto(out, answer);
  }
  template <class Answer>
  Error Get(const Context& ctx, std::string_view path, Answer& answer) const {
    nlohmann::json out;
    if (auto err = Do(ctx, "GET", path, nullptr, &out)) return err;
    return decodeInto(out, answer);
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
  template <class Answer>
  static Error decodeInto(const nlohmann::json& j, Answer& answer) {
    try {
      answer = j.template get<Answer>();
      return {};
    } catch (const std::exception& e) {
      return Error::New(std::string("decode answer: ") + e.what());
    }
  }

  std::string socketPath_;
};

}  // namespace tovek::ipc
