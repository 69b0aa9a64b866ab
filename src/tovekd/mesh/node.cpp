// The engine's node: the configuration store loaded from the rendered document and the control
// handle `Main` built from it, started with the fan-out device factory. Reloads render the
// document again and hand it to the store, whose callbacks update the running engine.
#include "tovekd/mesh/node.h"

#include "velmor/config/config.h"
#include "velmor/runtime/control.h"
#include "velmor/runtime/main.h"

namespace tovek::tovekd::mesh {
namespace {

class velmorNode final : public Node {
 public:
  velmorNode(std::unique_ptr<velmor::config::C> config, std::unique_ptr<velmor::Control> control)
      : config(std::move(config)), control(std::move(control)) {}

  Error Reload(const Options& o) override {
    auto doc = o.YAML();
    if (!doc) return doc.error();
    Error err = config->ReloadConfigString(*doc);
    WipeText(*doc);
    return err;
  }

  std::optional<TunnelRoute> Tunnel(velmor::Addr vpnAddr) const override {
    auto h = control->GetHostInfoByVpnAddr(vpnAddr, false);
    if (!h) return std::nullopt;
    return TunnelRoute{h->CurrentRemote, h->CurrentRelaysToMe.size()};
  }

  void CloseAllTunnels(bool excludeLighthouses) override { control->CloseAllTunnels(excludeLighthouses); }

  void Stop() override { control->Stop(); }

 private:
  // Declared first: the engine's reload hooks point into it, so it goes after the control.
  std::unique_ptr<velmor::config::C> config;
  std::unique_ptr<velmor::Control> control;
};

}  // namespace

Result<std::unique_ptr<Node>> Start(Logger l, velmor::tun::DeviceFactory f, const Options& o) {
  auto doc = o.YAML();
  if (!doc) return doc.error();
  auto config = std::make_unique<velmor::config::C>(l);
  Error err = config->LoadString(*doc);
  WipeText(*doc);  // the store keeps its own parse; this copy holds the private key
  if (err) return Error::Wrap("load velmor config", err);

  auto control = velmor::Main(*config, false, std::string(kBuildVersion), l, std::move(f));
  if (!control) return Error::Wrap("start velmor", control.error());
  if (!*control) return Error::New("start velmor: the engine was not built");  // configuration-test mode only
  if (Error e = (*control)->Start()) return Error::Wrap("start velmor", e);
  return std::unique_ptr<Node>(std::make_unique<velmorNode>(std::move(config), std::move(*control)));
}

}  // namespace tovek::tovekd::mesh
