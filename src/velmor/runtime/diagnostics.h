// The engine's optional diagnostics: the debug SSH console, the statistics exporter and the
// lighthouse DNS responder. This system never enables them, so they exist only as inert parts
// with the shape the assembly expects: built, asked to configure, started as tasks that end at
// once.
#pragma once

#include <functional>

#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "velmor/config/config.h"

namespace tovek::velmor {

class SSHServer {
 public:
  explicit SSHServer(Logger l) : l(std::move(l)) {}
  // sshd.* changed: nothing to do while the console does not exist.
  void reload(config::C& /*c*/) {}
  // Always fails: the console is not part of this build.
  Error Configure(config::C& c);

 private:
  Logger l;
};

class StatsExporter {
 public:
  static Result<std::function<void()>> New(const Context& ctx, Logger l, config::C& c);
};

class DnsServer {
 public:
  static Result<std::function<void()>> New(const Context& ctx, Logger l, config::C& c);
};

}  // namespace tovek::velmor
