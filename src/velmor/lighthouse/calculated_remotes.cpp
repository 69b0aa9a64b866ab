/*
 * Computes underlay candidates by swapping the network bits of an overlay address, and parses the
 * rules for doing so. NewCalculatedRemotesFromConfig walks the overlay prefixes,
 * newCalculatedRemotesList takes the list under one prefix, and newCalculatedRemote checks a
 * single mask and port. An error at any level ends the whole load. Apply does no checking itself
 * and relies on the family and port checks made while parsing.
 */
#include "velmor/lighthouse/calculated_remotes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "velmor/lighthouse/allow_list.h"

namespace tovek::velmor {

AddrPort calculatedRemote::Apply(const Addr& vpnAddr) const {
  // (mask AND netmask) OR (vpnAddr AND NOT netmask), byte by byte over the family's length.
  const Addr maskAddr = mask.addr();  // Bytes() views the address it is called on
  std::span<const uint8_t> net = maskAddr.Bytes();
  std::span<const uint8_t> host = vpnAddr.Bytes();
  std::array<uint8_t, 16> out{};
  int bits = mask.bits();
  for (size_t i = 0; i < net.size() && i < host.size(); ++i) {
    int take = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    auto netmask = static_cast<uint8_t>(take == 0 ? 0 : 0xFF << (8 - take));
    out[i] = static_cast<uint8_t>((net[i] & netmask) | (host[i] & ~netmask));
  }
  Addr a = net.size() == 4 ? Addr::From4({out[0], out[1], out[2], out[3]}) : Addr::From16(out);
  return AddrPort(a, static_cast<uint16_t>(port));
}

std::string calculatedRemote::String() const { return fmt::format("CalculatedRemote(mask={} port={})", mask, port); }

namespace {

Result<calculatedRemote> newCalculatedRemote(const Prefix& ipNet, const config::Value& v) {
  if (!v.IsMap()) return Errorf("invalid type: {}", ConfigTypeName(v));
  const config::Value* maskRaw = v.Find("mask");
  if (maskRaw == nullptr) return Errorf("missing mask: {}", v.String());
  if (maskRaw->kind() != config::Value::Kind::String) {
    return Errorf("invalid mask (type {}): {}", ConfigTypeName(*maskRaw), maskRaw->String());
  }
  auto mask = Prefix::Parse(maskRaw->ScalarText());
  if (!mask) return Errorf("invalid mask: {}", maskRaw->ScalarText());
  // Apply walks both addresses byte by byte and picks the result's family from the mask, so a
  // mixed pair would give a meaningless address.
  if (mask->addr().Is4() != ipNet.addr().Is4()) return Errorf("invalid mask: {} for cidr: {}", *mask, ipNet);

  const config::Value* portRaw = v.Find("port");
  if (portRaw == nullptr) return Errorf("missing port: {}", v.String());
  const std::string& text = portRaw->ScalarText();
  int64_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be consumed, so "4242x" is refused. "-1" does parse and is left to the
  // range check below.
  bool parsed = ec == std::errc() && end == text.data() + text.size() && !text.empty();
  switch (portRaw->kind()) {
    case config::Value::Kind::Int:
      if (!parsed) return Errorf("invalid port: {}", text);  // beyond 64 bits
      break;
    case config::Value::Kind::String:
      if (!parsed) {
        auto cause = Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(text));
        return Error::WithCause(fmt::format("invalid port: {}: {}", text, cause), cause);
      }
      break;
    default: return Errorf("invalid port (type {}): {}", ConfigTypeName(*portRaw), portRaw->String());
  }
  // Apply narrows the port to 16 bits; without this check 65536 would turn into port 0.
  if (port < 0 || port > 65535) return Errorf("invalid port: {}", port);
  return calculatedRemote{ipNet.Masked(), mask->Masked(), static_cast<uint32_t>(port)};
}

Result<std::vector<calculatedRemote>> newCalculatedRemotesList(const Prefix& ipNet, const config::Value& v) {
  if (!v.IsList()) return Errorf("calculated_remotes entry has invalid type: {}", ConfigTypeName(v));
  std::vector<calculatedRemote> out;
  for (const auto& entry : v.AsList()) {
    auto r = newCalculatedRemote(ipNet, entry);
    // One bad entry discards the entries already parsed for this prefix.
    if (!r) return Error::Wrap("calculated_remotes entry", r.error());
    out.push_back(*r);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const CalculatedRemotes>> NewCalculatedRemotesFromConfig(const config::C& c,
                                                                                std::string_view key) {
  auto v = c.Get(key);
  if (!v) return std::shared_ptr<const CalculatedRemotes>();
  if (!v->IsMap()) return Errorf("config `{}` has invalid type: {}", key, ConfigTypeName(*v));
  CalculatedRemotes::Builder b;
  for (const auto& [cidr, raw] : v->AsMap()) {
    auto ipNet = Prefix::Parse(cidr);
    if (!ipNet) return Errorf("config `{}` has invalid CIDR: {}", key, cidr);
    auto list = newCalculatedRemotesList(*ipNet, raw);
    if (!list) return Error::Wrap(fmt::format("config '{}.{}'", key, cidr), list.error());
    // The list is stored whole under its prefix, so one lookup yields the candidates of that
    // prefix together.
    b.Insert(*ipNet, std::move(*list));
  }
  return std::make_shared<const CalculatedRemotes>(b.Build());
}

}  // namespace tovek::velmor
