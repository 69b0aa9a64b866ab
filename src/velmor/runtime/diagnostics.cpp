/*
 * Refuses console setup with a fixed error, while both factories succeed with a non-empty callable
 * whose body is empty, whatever the configuration says.
 */
#include "velmor/runtime/diagnostics.h"

namespace tovek::velmor {

Error SSHServer::Configure(config::C& /*c*/) { return Error::New("the debug console is not available in this build"); }

Result<std::function<void()>> StatsExporter::New(const Context& /*ctx*/, Logger /*l*/, config::C& /*c*/) {
  return std::function<void()>([] {});
}

Result<std::function<void()>> DnsServer::New(const Context& /*ctx*/, Logger /*l*/, config::C& /*c*/) {
  return std::function<void()>([] {});
}

}  // namespace tovek::velmor
