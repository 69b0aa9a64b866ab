#include "tovekd/mesh/node.h"

namespace tovek::tovekd::mesh {

// TODO: the engine's entry point is not in the tree yet; until it is, no engine can start.
Result<std::unique_ptr<Node>> Start(Logger, velmor::tun::DeviceFactory, const Options& o) {
  if (auto doc = o.YAML(); !doc) return doc.error();
  return Error::New("start velmor: the overlay engine is not available in this build");
}

}  // namespace tovek::tovekd::mesh
