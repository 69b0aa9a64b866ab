// Builders for test certificates: a CA and nodes it signs, with fresh keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "velmor/cert/cert.h"
#include "velmor/cert/sign.h"
#include "velmor/wire/hex_util.h"

namespace tovek::velmor::cert::certtest {

inline constexpr int64_t kNow = 1'700'000'000;
// CAs outlive the real clock too, because adding a CA to a pool checks it against now.
inline constexpr int64_t kCANotAfter = kNow + 100LL * 365 * 86400;
// Every curve a certificate may carry; the encoding tests run over each.
inline constexpr Curve kCurves[] = {Curve::CURVE25519, Curve::P256};
inline Time At(int64_t unix) { return Time(std::chrono::seconds(unix)); }
inline std::chrono::system_clock::time_point Clock(int64_t unix) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
}

struct Issued {
  std::shared_ptr<const Certificate> cert;
  KeyPair key;
  std::string fingerprint;
};

using Edit = std::function<void(Details&)>;

inline Issued Finish(Result<CertificatePtr> c, KeyPair key) {
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c) return {};
  Issued out{std::shared_ptr<const Certificate>(std::move(*c)), std::move(key), {}};
  out.fingerprint = out.cert->Fingerprint().value();
  return out;
}

inline Issued NewCA(Version v, Curve curve, const Edit& edit = {}) {
  auto key = NewSigningKeyPair(curve).value();
  Details d;
  d.name = "test ca";
  d.isCA = true;
  d.notBefore = At(kNow - 3600);
  d.notAfter = At(kCANotAfter);
  d.publicKey = key.publicKey;
  d.curve = curve;
  if (edit) edit(d);
  auto c = Sign(v, d, key.privateKey);
  return Finish(std::move(c), std::move(key));
}

inline Details NodeDetails(const Issued& ca, const KeyPair& key) {
  Details d;
  d.name = "node";
  d.networks = {Prefix::MustParse("10.42.0.7/16")};
  d.groups = {"room-K7QM-X2PA"};
  d.notBefore = At(kNow - 60);
  d.notAfter = At(kNow + 86400);
  d.publicKey = key.publicKey;
  d.issuer = ca.fingerprint;
  d.curve = ca.cert->Curve();
  return d;
}

inline Issued NewNode(Version v, const Issued& ca, const Edit& edit = {}) {
  auto key = NewKeyPair(ca.cert->Curve()).value();
  Details d = NodeDetails(ca, key);
  if (edit) edit(d);
  auto c = Sign(v, d, ca.key.privateKey);
  return Finish(std::move(c), std::move(key));
}

// Runs `cmd` with `input` on its standard input; nullopt when the tool cannot run.
inline std::optional<std::string> RunTool(const std::string& cmd, std::span<const uint8_t> input) {
  char path[] = "/tmp/velmor_cert_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  FILE* f = fdopen(fd, "wb");
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  std::string full = cmd + " < " + path + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out = "exit failure: " + out;
  }
  std::remove(path);
  if (p == nullptr) return std::nullopt;
  return out;
}

inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

using wire::testutil::Hex;

}  // namespace tovek::velmor::cert::certtest
