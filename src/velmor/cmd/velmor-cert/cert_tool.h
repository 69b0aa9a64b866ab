// velmor-cert: makes a CA and node certificates for a test network by hand, on top of the
// certificate library. Modes:
//   ca      a self-signed CA certificate and its signing key
//   keygen  a node key pair (the private key stays on the node; the public key goes to the CA)
//   sign    a node certificate signed by a CA, for a given public key or a fresh key pair
//   print   the certificates of a PEM file as JSON
//   verify  a certificate against a CA bundle, as a peer would check it
//
// Files are created, never overwritten; private keys with mode 0600. Private key bytes are
// wiped from memory when a mode returns. Single-threaded; owned by the program's main.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tovek::velmor::certtool {

// PEM banners of the CA signing keys, which only this tool reads and writes.
inline constexpr std::string_view kEd25519PrivateKeyBanner = "VELMOR ED25519 PRIVATE KEY";
inline constexpr std::string_view kECDSAP256PrivateKeyBanner = "VELMOR ECDSA P256 PRIVATE KEY";

struct Io {
  std::function<void(std::string_view)> out;  // results (print)
  std::function<void(std::string_view)> err;  // usage and errors
  // The signing time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Runs one invocation; `args` are the arguments after the program name. Returns the exit
// status: 0 on success (and for -h), 1 when the mode failed, 2 for a usage error.
int Run(std::span<const std::string> args, const Io& io);

}  // namespace tovek::velmor::certtool
