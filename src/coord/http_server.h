// The HTTP front of the coordination server on Boost.Beast: HTTPS with the configured
// certificate and key, or plain HTTP when (and only when) it listens on a loopback address.
//
// 1. accept (connection limit)  2. TLS handshake  3. read one request (header and body size
// limits, a time limit for the whole request)  4. answer on the I/O thread (config, unknown
// routes) or on a worker (database, provider)  5. write, keep the connection for the next
// request or close it.
// I/O threads run the sockets; workers never touch a socket: they post the answer back to the
// connection's executor. Start and Stop are called by the owner's thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "coord/config.h"
#include "coord/service.h"
#include "coord/worker_pool.h"

namespace tovek::coord {

class HttpServer {
 public:
  HttpServer(const Config& cfg, Service& svc, WorkerPool& pool, Logger log);
  ~HttpServer();

  // Binds and starts `ioThreads` I/O threads. Fails for plain HTTP on a non-loopback address,
  // unreadable TLS files, or a port in use.
  Error Start(int ioThreads = 2);
  // The bound port (after Start).
  uint16_t Port() const { return port_; }
  // Stops accepting, lets requests in progress finish (up to `grace`), then closes every
  // connection and joins the I/O threads.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace tovek::coord
