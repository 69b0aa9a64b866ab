// A throwaway certificate authority for TLS tests, made with the openssl command at test time.
//
//   auto ca = MakeTestCA(dir);          // dir/ca.pem, dir/server.pem (+ chain), dir/server.key
//   TestHTTPServer srv(handler, ca->ServerTLS());
//   setenv("SSL_CERT_FILE", ca->caCert.c_str(), 1);  // trust it the ordinary way
//
// The server certificate names 127.0.0.1 and localhost and is valid for one day.
#pragma once

#include <string>

#include "common/error.h"
#include "support/http/test_http_server.h"

namespace tovek::testing {

struct TestCA {
  std::string caCert;     // PEM file of the CA certificate
  std::string serverCert;  // PEM file: server certificate followed by the CA certificate
  std::string serverKey;   // PEM file of the server key
  TestTLSFiles ServerTLS() const { return {serverCert, serverKey}; }
};

// Writes a new CA and a server certificate signed by it into `dir` (which must exist).
Result<TestCA> MakeTestCA(const std::string& dir, const std::string& name = "tovek test CA");

}  // namespace tovek::testing
