#include "support/http/test_ca.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace tovek::testing {
namespace {

// Runs the openssl command with `args`; its output goes to `dir`/openssl.log.
Error openssl(const std::string& dir, const std::vector<std::string>& args) {
  std::string cmd = "openssl";
  // Single quotes keep spaces and shell characters literal, so neither an argument nor dir may
  // contain a single quote.
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >>'" + dir + "/openssl.log' 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
    return Errorf("openssl {} failed (see {}/openssl.log)", args.empty() ? "" : args[0], dir);
  }
  return {};
}

}  // namespace

Result<TestCA> MakeTestCA(const std::string& dir, const std::string& name) {
  TestCA ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string caKey = dir + "/ca.key";
  const std::string leaf = dir + "/leaf.pem";
  const std::string csr = dir + "/server.csr";
  const std::string ext = dir + "/server.ext";
  {
    std::ofstream f(ext);
    f << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
         "basicConstraints=critical,CA:FALSE\n"
         "keyUsage=critical,digitalSignature\n"
         "extendedKeyUsage=serverAuth\n";
    if (!f) return Errorf("write {}", ext);
  }
  if (Error e = openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", caKey, "-out", ca.caCert, "-days", "1", "-subj", "/CN=" + name, "-addext",
                              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
    return e;
  if (Error e = openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                              ca.serverKey, "-out", csr, "-subj", "/CN=127.0.0.1"}))
    return e;
  // The extensions come from the ext file because x509 -req does not copy those of a request by
  // default.
  if (Error e = openssl(dir, {"x509", "-req", "-in", csr, "-CA", ca.caCert, "-CAkey", caKey, "-CAcreateserial",
                              "-out", leaf, "-days", "1", "-extfile", ext}))
    return e;
  std::ifstream l(leaf), c(ca.caCert);
  std::ofstream chain(ca.serverCert);
  // The server's own certificate has to come first in a chain file, then the CA's. Inserting an
  // empty or unopened file sets the stream's fail bit, so the check below also catches a missing
  // input.
  chain << l.rdbuf() << c.rdbuf();
  if (!chain) return Errorf("write {}", ca.serverCert);
  return ca;
}

}  // namespace tovek::testing
