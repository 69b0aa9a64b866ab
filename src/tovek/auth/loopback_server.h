// The sign-in's loopback HTTP listener on 127.0.0.1, on Boost.Beast.
//
// `Listen` binds at once (so a taken port fails before the browser opens); `Serve` starts two I/O
// threads so that one request may block in the handler (the code exchange) while the other
// thread still answers reloads and stray requests. The destructor closes the listener, ends
// every connection and joins the threads; a handler still running is waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tovek::auth {

struct LoopbackReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  // Runs exactly once: after the reply was written, or when the connection ended before that
  // (write failure, server closed).
  std::function<void()> afterWrite;
};

struct LoopbackRequest {
  std::string method;
  std::string target;  // "/callback?code=..."
  std::string body;
};

// Called on an I/O thread for every request. May block.
using LoopbackHandler = std::function<LoopbackReply(const LoopbackRequest& req)>;

class LoopbackServer {
 public:
  // Binds 127.0.0.1:`port` (0: a free port). Fails with "listen tcp 127.0.0.1:<port>: <reason>".
  static Result<std::unique_ptr<LoopbackServer>> Listen(uint16_t port,
                                                       std::chrono::milliseconds headerTimeout = std::chrono::seconds(5));
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const;
  // Starts accepting; call once.
  void Serve(LoopbackHandler handler);
  // Stops accepting, ends all connections, joins the threads. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace tovek::auth
