/*
 * A command-line tool that creates CAs and node keys, signs node certificates, and prints or
 * verifies them. Run finds the mode in a table and calls it with an Env, which carries the
 * caller's output functions and clock. A mode parses and checks its flags before it reads any
 * file, and the modes that write make sure their outputs are free before they generate keys.
 * Errors travel back to Run, which prints them and picks the exit status: 2 for a wrong command
 * line, 1 for a failed operation.
 */
#include "velmor/cmd/velmor-cert/cert_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "common/duration.h"
#include "common/error.h"
#include "common/flags.h"
#include "common/secret.h"
#include "velmor/cert/ca_pool.h"
#include "velmor/cert/cert.h"
#include "velmor/cert/encoding.h"
#include "velmor/cert/sign.h"

namespace tovek::velmor::certtool {
namespace {

using cert::Bytes;
using cert::Curve;
using cert::Version;

constexpr size_t kMaxInputFile = 1 << 20;  // PEM files this tool reads are a few KiB
// 365 days, the 8760h that the help text of the ca mode names.
constexpr Duration kDefaultCADuration = std::chrono::hours(24 * 365);

// Key bytes, wiped when the holder goes away, also on every early return.
using Secret = SecretBytes;

// Text that holds a private key (a PEM block); wiped like Secret.
class SecretText {
 public:
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  // Deleting the copy operations also leaves the class without a move, so the text stays in the
  // one object that wipes it.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { WipeBytes(std::span(reinterpret_cast<uint8_t*>(s_.data()), s_.size())); }
  // The view points into s_ and must not outlive this object.
  std::string_view view() const { return s_; }

 private:
  std::string s_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<Curve> parseCurve(std::string_view s) {
  // Only the comparison uses lower case; the error quotes what the user typed. "P256" and "p256"
  // match, "P-256" does not.
  const std::string l = lower(s);
  if (l == "25519" || l == "x25519" || l == "curve25519") return Curve::CURVE25519;
  if (l == "p256") return Curve::P256;
  return Errorf("invalid curve {} (use 25519 or P256)", Quote(s));
}

// Zero is refused here, so runSign, where zero means "as the CA", must handle it before calling.
Result<Version> parseVersion(int64_t v) {
  if (v == 1) return Version::k1;
  if (v == 2) return Version::k2;
  return Errorf("invalid version {} (use 1 or 2)", v);
}

// Comma-separated items with blanks around them removed; empty items dropped.
std::vector<std::string> splitList(std::string_view s) {
  // " a, ,b" gives "a" and "b"; an empty or blank list gives an empty vector.
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Without this break the last item would repeat forever: npos + 1 wraps to 0, so nothing would
    // be removed from s.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Stops at the first item that does not parse. The flag is passed without its dash, which the
// error text adds.
Result<std::vector<Prefix>> parsePrefixes(std::string_view flag, std::string_view list) {
  std::vector<Prefix> out;
  for (const auto& item : splitList(list)) {
    auto p = Prefix::Parse(item);
    if (!p) return Wrapf(p.error(), "-{}", flag);
    out.push_back(*p);
  }
  return out;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("read {}: {}", path, std::strerror(errno));
  std::string data;
  char buf[4096];
  // The last read usually comes up short and sets the fail state, yet gcount still tells how much
  // arrived. A file of 5000 bytes gives 4096, then 904, then 0, which ends the loop.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    data.append(buf, size_t(f.gcount()));
    // Checked after each chunk, so data exceeds the limit by at most one buffer, even for input
    // whose size is not known beforehand.
    if (data.size() > kMaxInputFile) return Errorf("read {}: file is larger than {} bytes", path, kMaxInputFile);
  }
  // The loop also ends on a read error; bad() tells that apart from the normal end of the file.
  if (f.bad()) return Errorf("read {}: {}", path, std::strerror(errno));
  return data;
}

// Creates `path` with `mode` and writes `data`; an existing file (or a symbolic link in its
// place) is never touched. A half-written file is removed.
Error writeNew(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes the test and the creation one step, so a file that appears after checkFree still
  // stops the write. The mode applies from creation on, narrowed by the umask, so a key file does
  // not start out with wider permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Errorf("refusing to overwrite existing file {}", path);
    return Errorf("create {}: {}", path, std::strerror(errno));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal interrupted the call before anything was written, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built first because close and unlink may change errno.
      Error e = Errorf("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      ::unlink(path.c_str());
      return e;
    }
    // write may take fewer bytes than offered; the loop goes on with the remainder.
    data.remove_prefix(size_t(n));
  }
  // Some file systems report a failed write only on close, so the file counts as written only
  // after this succeeds.
  if (::close(fd) != 0) {
    Error e = Errorf("write {}: {}", path, std::strerror(errno));
    ::unlink(path.c_str());
    return e;
  }
  return {};
}

// Takes SecretText rather than a plain string, so a caller must already hold the key in a form
// that is wiped.
Error writeKey(const std::string& path, const SecretText& pem) { return writeNew(path, pem.view(), 0600); }
Error writePublic(const std::string& path, std::string_view pem) { return writeNew(path, pem, 0644); }

// None of the output files may exist yet, so a mode never stops halfway with some files written.
Error checkFree(std::initializer_list<const std::string*> paths) {
  for (const std::string* p : paths) {
    // An empty path stands for an output that will not be written, as the key is in runSign with
    // -in-pub.
    if (p->empty()) continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link with no target also counts as an existing
    // file.
    if (::lstat(p->c_str(), &st) == 0) return Errorf("refusing to overwrite existing file {}", *p);
  }
  return {};
}

// These are the two banners readCAKey accepts, so a key written by runCA can be read back by
// runSign.
std::string caKeyBanner(Curve c) {
  return std::string(c == Curve::P256 ? kECDSAP256PrivateKeyBanner : kEd25519PrivateKeyBanner);
}

// A signing key with the curve its PEM banner names. readCAKey returns one only after the length
// has been checked for that curve.
struct CAKey {
  Curve curve;
  Secret key;
};

Result<std::unique_ptr<CAKey>> readCAKey(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  // From here the file's text is wiped on every way out, including the errors below.
  SecretText pem(std::move(*text));
  std::string_view rest;
  auto block = cert::DecodePEM(pem.view(), rest);
  if (!block) return Errorf("{}: no PEM block", path);
  auto out = std::make_unique<CAKey>();
  // Moved into the wiping holder before the banner is looked at, so a key of the wrong kind is
  // wiped too.
  out->key = Secret(std::move(block->bytes));
  size_t want = 0;
  if (block->type == kEd25519PrivateKeyBanner) {
    out->curve = Curve::CURVE25519;
    want = cert::crypto::kEd25519PrivateKeySize;
  } else if (block->type == kECDSAP256PrivateKeyBanner) {
    out->curve = Curve::P256;
    want = cert::crypto::kP256ScalarSize;
  } else {
    // A node's private key or a certificate given by mistake ends here, before any length is
    // compared.
    return Errorf("{}: not a CA signing key (banner {})", path, Quote(block->type));
  }
  if (out->key.size() != want) return Errorf("{}: key is not {} bytes", path, want);
  return out;
}

struct PublicKey {
  Curve curve;
  Bytes key;
};

Result<PublicKey> readPublicKey(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  std::string_view rest;
  auto block = cert::DecodePEM(*text, rest);
  if (!block) return Errorf("{}: no PEM block", path);
  // The banner decides both the curve and the check: X25519 keys are tested for length only, P-256
  // keys for being a valid point.
  if (block->type == cert::kX25519PublicKeyBanner) {
    if (block->bytes.size() != cert::crypto::kX25519KeySize) return Errorf("{}: key is not 32 bytes", path);
    return PublicKey{Curve::CURVE25519, std::move(block->bytes)};
  }
  if (block->type == cert::kP256PublicKeyBanner) {
    if (!cert::crypto::P256ValidPoint(block->bytes)) return Errorf("{}: not a P-256 point", path);
    return PublicKey{Curve::P256, std::move(block->bytes)};
  }
  return Errorf("{}: not a node public key (banner {})", path, Quote(block->type));
}

// Every certificate in a PEM file, in order.
Result<std::vector<cert::CertificatePtr>> readCertificates(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  std::vector<cert::CertificatePtr> out;
  std::string_view rest = *text;
  // Trailing blanks and line breaks end the loop. Anything else left over goes to the decoder, and
  // if that fails, the whole file is refused, even when earlier certificates were good.
  while (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto c = cert::UnmarshalCertificateFromPEM(rest);
    if (!c) return Wrapf(c.error(), "{}", path);
    rest = c->rest;
    out.push_back(std::move(c->cert));
  }
  // Callers rely on a successful result holding at least one certificate; runSign takes front()
  // without a test.
  if (out.empty()) return Errorf("{}: no certificate", path);
  return out;
}

// --- modes ------------------------------------------------------------------------------------

struct Env {
  // A reference, so an Env must not outlive the Io given to Run.
  const Io& io;
  std::chrono::system_clock::time_point now() const {
    // A caller may supply its own clock; the system clock is used when none is set.
    return io.now ? io.now() : std::chrono::system_clock::now();
  }
  // Rounds down, so 12.9 s becomes 12 s and a notBefore taken from it does not lie ahead of the
  // clock.
  cert::Time nowSeconds() const { return std::chrono::floor<std::chrono::seconds>(now()); }
};

// A mistake in the command line rather than a failure of the mode: exit status 2.
class usageError final : public ErrorBase {
 public:
  explicit usageError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// Keeps only the message and changes the type, which is what Run looks at for the exit status. No
// error stays no error.
Error usage(const Error& e) { return e ? Error::Make<usageError>(e.Message()) : Error(); }

// The flag set has printed its parse error and the usage already.
const Error errFlagsPrinted = Error::Sentinel("flags printed");

// Parses the mode's flags: nil to go on, ErrHelp() after -h, errFlagsPrinted on a parse error.
Error parseFlags(FlagSet& fs, std::string_view what, std::span<const std::string> args) {
  // The function holds fs by reference and is stored inside that same fs, so the flag set must
  // stay where it is while it is in use.
  fs.Usage = [&fs, what] {
    fs.Print(std::string(what) + "\n\nFlags:\n");
    fs.PrintDefaults();
  };
  // Help passes through unchanged because Run counts it as success; other parse errors become the
  // sentinel, so Run does not print them a second time.
  if (auto err = fs.Parse(args)) return err.Is(ErrHelp()) ? err : errFlagsPrinted;
  // The modes take flags only. The flag set has not reported this error, so it goes back as a
  // usage error for Run to print.
  if (!fs.Args().empty()) return usage(Errorf("unexpected argument {}", Quote(fs.Args().front())));
  return {};
}

// The first of several checks that failed, as a usage error.
Error firstUsage(std::initializer_list<Error> errs) {
  // All checks have been evaluated by now; the order of the list decides which failure the user
  // sees.
  for (const Error& e : errs) {
    if (e) return usage(e);
  }
  return {};
}

// Returns a plain error; callers pass it through usage or firstUsage to get exit status 2.
Error required(std::string_view flag, const std::string& value) {
  if (value.empty()) return Errorf("-{} is required", flag);
  return {};
}

// A positive validity period, or the default when zero.
Result<Duration> validity(Duration d, Duration def) {
  // An explicit -duration 0s cannot be told from a missing flag and also gives the default.
  if (d == Duration::zero()) return def;
  // Catches negative values as well. A shorter period such as 500ms would be cut to zero by the
  // later conversion to whole seconds.
  if (d < std::chrono::seconds(1)) return Errorf("-duration must be at least 1s, not {}", FormatDuration(d));
  return d;
}

// Checks everything that needs no key first, then generates the pair, signs the CA with its own
// private key and writes both files.
Error runCA(const Env& env, std::span<const std::string> args) {
  std::string name, curveText, networks, unsafeNetworks, groups, outCrt, outKey;
  int64_t version = 0;
  Duration duration{};
  static constexpr std::string_view kUsage =
      "Usage: velmor-cert ca <flags>\n"
      "  Creates a self-signed CA certificate and its signing key.";
  FlagSet fs("velmor-cert ca");
  fs.SetOutput(env.io.err);
  fs.String(&name, "name", "", "the `name` of the CA (required)");
  fs.String(&curveText, "curve", "25519", "key `curve`: 25519 or P256");
  fs.Int(&version, "version", 1, "certificate `version`: 1 or 2");
  fs.DurationVar(&duration, "duration", Duration::zero(), "how long the CA is valid (default 8760h)");
  fs.String(&networks, "networks", "", "comma-separated `prefixes` its certificates must lie in (empty: any)");
  fs.String(&unsafeNetworks, "unsafe-networks", "", "comma-separated unsafe network `prefixes` it may grant");
  fs.String(&groups, "groups", "", "comma-separated `groups` it may grant (empty: any)");
  fs.String(&outCrt, "out-crt", "ca.crt", "where to write the CA certificate");
  fs.String(&outKey, "out-key", "ca.key", "where to write the CA signing key (mode 0600)");
  if (auto err = parseFlags(fs, kUsage, args)) return err;

  cert::Details d;
  d.isCA = true;
  d.name = name;
  d.groups = splitList(groups);
  // The results are only collected here; none may be dereferenced until firstUsage below has found
  // them all free of errors.
  auto curve = parseCurve(curveText);
  auto v = parseVersion(version);
  auto dur = validity(duration, kDefaultCADuration);
  auto nets = parsePrefixes("networks", networks);
  auto unsafe = parsePrefixes("unsafe-networks", unsafeNetworks);
  if (auto e = firstUsage({required("name", name), curve.error(), v.error(), dur.error(), nets.error(), unsafe.error(),
                  required("out-crt", outCrt), required("out-key", outKey)})) return e;
  d.curve = *curve;
  d.networks = *nets;
  d.unsafeNetworks = *unsafe;
  d.notBefore = env.nowSeconds();
  // The conversion drops fractions of a second: 1.5s gives a validity of one second.
  d.notAfter = d.notBefore + std::chrono::duration_cast<std::chrono::seconds>(*dur);
  // Done before the key is generated, so a refusal leaves nothing behind.
  if (auto e = checkFree({&outCrt, &outKey})) return e;

  auto kp = cert::NewSigningKeyPair(d.curve);
  if (!kp) return Error::Wrap("generate CA key", kp.error());
  Secret priv(std::move(kp->privateKey));
  // The certificate carries the public half of the key that signs it, which makes it self-signed.
  d.publicKey = kp->publicKey;
  auto c = cert::Sign(*v, d, priv.span());
  if (!c) return Error::Wrap("sign CA", c.error());
  auto crtPEM = (*c)->MarshalPEM();
  if (!crtPEM) return crtPEM.error();
  SecretText keyPEM(cert::EncodePEM(caKeyBanner(d.curve), priv.span()));
  // The key goes first, so this run leaves a CA certificate on disk only after its key has been
  // stored.
  if (auto e = writeKey(outKey, keyPEM)) return e;
  return writePublic(outCrt, *crtPEM);
}

Error runKeygen(const Env& env, std::span<const std::string> args) {
  std::string curveText, outKey, outPub;
  static constexpr std::string_view kUsage =
      "Usage: velmor-cert keygen <flags>\n"
      "  Creates a node key pair for a certificate that a CA signs.";
  FlagSet fs("velmor-cert keygen");
  fs.SetOutput(env.io.err);
  fs.String(&curveText, "curve", "25519", "key `curve`: 25519 or P256 (the CA's curve)");
  fs.String(&outKey, "out-key", "", "where to write the private key (required, mode 0600)");
  fs.String(&outPub, "out-pub", "", "where to write the public key (required)");
  if (auto err = parseFlags(fs, kUsage, args)) return err;
  auto curve = parseCurve(curveText);
  // Unlike the ca mode, keygen has no default file names, so both paths must be given.
  if (auto e = firstUsage({curve.error(), required("out-key", outKey), required("out-pub", outPub)})) return e;
  if (auto e = checkFree({&outKey, &outPub})) return e;
  // For curve 25519 this makes an X25519 pair for key agreement, not the Ed25519 signing pair that
  // runCA needs.
  auto kp = cert::NewKeyPair(*curve);
  if (!kp) return Error::Wrap("generate key", kp.error());
  Secret priv(std::move(kp->privateKey));
  SecretText keyPEM(cert::MarshalPrivateKeyToPEM(*curve, priv.span()));
  if (auto e = writeKey(outKey, keyPEM)) return e;
  return writePublic(outPub, cert::MarshalPublicKeyToPEM(*curve, kp->publicKey));
}

// The flags are checked first, then the CA certificate and its key are read and matched. The
// details are filled from the flags and the CA, and files are written only when the signed
// certificate has passed the CA's constraints.
Error runSign(const Env& env, std::span<const std::string> args) {
  std::string caCrt, caKey, name, ip, networks, unsafeNetworks, groups, inPub, outCrt, outKey;
  int64_t version = 0;
  Duration duration{};
  static constexpr std::string_view kUsage =
      "Usage: velmor-cert sign <flags>\n"
      "  Signs a node certificate with a CA.";
  FlagSet fs("velmor-cert sign");
  fs.SetOutput(env.io.err);
  fs.String(&caCrt, "ca-crt", "ca.crt", "the CA certificate");
  fs.String(&caKey, "ca-key", "ca.key", "the CA signing key");
  fs.String(&name, "name", "", "the node's `name` (required)");
  fs.String(&ip, "ip", "", "the node's overlay address with its network's length, such as 10.42.0.7/16");
  fs.String(&networks, "networks", "", "further comma-separated overlay address `prefixes`");
  fs.String(&unsafeNetworks, "unsafe-networks", "", "comma-separated `prefixes` the node routes for others");
  fs.String(&groups, "groups", "", "comma-separated firewall `groups`");
  // Zero means that no version was asked for; it is resolved once the CA has been read.
  fs.Int(&version, "version", 0, "certificate `version`: 1 or 2 (default: the CA's)");
  fs.DurationVar(&duration, "duration", Duration::zero(),
                 "how long the certificate is valid (default: until one second before the CA expires)");
  fs.String(&inPub, "in-pub", "",
            "the node's public key `file` from keygen; without it a key pair is made and -out-key written");
  fs.String(&outCrt, "out-crt", "", "where to write the certificate (default <name>.crt)");
  fs.String(&outKey, "out-key", "", "where to write a made private key (default <name>.key, mode 0600)");
  if (auto err = parseFlags(fs, kUsage, args)) return err;
  // The name "web1" gives web1.crt and web1.key. Without a name the paths stay empty, and the
  // missing name is what gets reported.
  if (outCrt.empty() && !name.empty()) outCrt = name + ".crt";
  // With -in-pub the key path stays empty, which later tells checkFree and the final step that
  // there is no private key to write.
  if (inPub.empty() && outKey.empty() && !name.empty()) outKey = name + ".key";
  if (!inPub.empty() && !outKey.empty()) {
    return usage(Error::New("-out-key makes no sense with -in-pub: the private key stays with the node"));
  }
  // The address from -ip comes first in the list. The comma left over when -networks is empty does
  // no harm, because splitList drops empty items.
  auto nets = parsePrefixes("networks", ip.empty() ? networks : ip + "," + networks);
  auto unsafe = parsePrefixes("unsafe-networks", unsafeNetworks);
  // Zero as the default keeps an unset duration recognisable; it later means "until just before
  // the CA expires".
  auto dur = validity(duration, Duration::zero());
  // A placeholder that lets firstUsage run without a version error; the CA decides the real value
  // below.
  Result<Version> v = Version::k1;
  if (version != 0) v = parseVersion(version);
  if (auto e = firstUsage({required("name", name), nets.error(), unsafe.error(), dur.error(), v.error()})) return e;
  if (nets->empty()) return usage(Error::New("-ip or -networks is required"));

  auto cas = readCertificates(caCrt);
  if (!cas) return cas.error();
  // The first certificate in the file is the issuer; later ones must parse but are not used. The
  // reference points into cas, which has to live as long as ca.
  const cert::Certificate& ca = *cas->front();
  if (!ca.IsCA()) return Errorf("{}: {} is not a CA", caCrt, Quote(ca.Name()));
  auto signing = readCAKey(caKey);
  if (!signing) return signing.error();
  // Catches a key that belongs to another CA before anything is signed with it.
  if (auto e = ca.VerifyPrivateKey((*signing)->curve, (*signing)->key.span())) {
    return Wrapf(e, "{} does not belong to {}", caKey, caCrt);
  }
  auto caFingerprint = ca.Fingerprint();
  if (!caFingerprint) return caFingerprint.error();
  // Follows a version 2 CA; for any other CA version the certificate is version 1.
  if (version == 0) v = ca.Version() == Version::k2 ? Version::k2 : Version::k1;
  // Both paths are final by now, and no key has been generated yet.
  if (auto e = checkFree({&outCrt, &outKey})) return e;

  cert::Details d;
  d.name = name;
  d.networks = *nets;
  d.unsafeNetworks = *unsafe;
  d.groups = splitList(groups);
  // The curve comes from the CA and has no flag; a made key pair uses it, and a key from -in-pub
  // must match it.
  d.curve = ca.Curve();
  d.issuer = *caFingerprint;
  // A certificate does not start before its CA: if the CA becomes valid tomorrow, so does the
  // certificate.
  d.notBefore = std::max(env.nowSeconds(), ca.NotBefore());
  // A CA that expires at 12:00:00 gives 11:59:59. An explicit duration counts from notBefore and
  // is not shortened here to fit the CA.
  d.notAfter = *dur == Duration::zero()
                   ? ca.NotAfter() - std::chrono::seconds(1)
                   : d.notBefore + std::chrono::duration_cast<std::chrono::seconds>(*dur);

  // Declared outside the branch because the key is written after signing; it stays empty with
  // -in-pub.
  Secret nodePriv;
  if (!inPub.empty()) {
    auto pub = readPublicKey(inPub);
    if (!pub) return pub.error();
    if (pub->curve != d.curve) {
      return Errorf("{} is a {} key but the CA uses {}", inPub, pub->curve, d.curve);
    }
    d.publicKey = std::move(pub->key);
  } else {
    auto kp = cert::NewKeyPair(d.curve);
    if (!kp) return Error::Wrap("generate key", kp.error());
    nodePriv = Secret(std::move(kp->privateKey));
    d.publicKey = std::move(kp->publicKey);
  }

  auto c = cert::Sign(*v, d, (*signing)->key.span());
  if (!c) return Error::Wrap("sign", c.error());
  // Refuse what peers would refuse, rather than hand out a certificate that never works.
  if (auto e = cert::CheckCAConstraints(ca, **c)) return Error::Wrap("sign", e);
  auto crtPEM = (*c)->MarshalPEM();
  if (!crtPEM) return crtPEM.error();
  // The earlier checks leave outKey non-empty exactly when the pair was made here, so nodePriv
  // holds a key in this branch.
  if (!outKey.empty()) {
    SecretText keyPEM(cert::MarshalPrivateKeyToPEM(d.curve, nodePriv.span()));
    if (auto e = writeKey(outKey, keyPEM)) return e;
  }
  return writePublic(outCrt, *crtPEM);
}

Error runPrint(const Env& env, std::span<const std::string> args) {
  std::string path;
  bool json = false;
  static constexpr std::string_view kUsage =
      "Usage: velmor-cert print <flags>\n"
      "  Prints the certificates of a PEM file.";
  FlagSet fs("velmor-cert print");
  fs.SetOutput(env.io.err);
  fs.String(&path, "path", "", "the certificate `file` (required)");
  fs.Bool(&json, "json", false, "one compact JSON object per line instead of the indented form");
  if (auto err = parseFlags(fs, kUsage, args)) return err;
  if (auto e = required("path", path)) return usage(e);
  auto certs = readCertificates(path);
  if (!certs) return certs.error();
  // Output goes out one certificate at a time, so a JSON error in a later one leaves the earlier
  // ones printed.
  for (const auto& c : *certs) {
    if (json) {
      auto j = c->MarshalJSON();
      if (!j) return j.error();
      env.io.out(*j + "\n");
    } else {
      env.io.out(c->String() + "\n");
    }
  }
  return {};
}

Error runVerify(const Env& env, std::span<const std::string> args) {
  std::string caPath, crtPath;
  static constexpr std::string_view kUsage =
      "Usage: velmor-cert verify <flags>\n"
      "  Checks a certificate against a CA bundle the way a peer does.";
  FlagSet fs("velmor-cert verify");
  fs.SetOutput(env.io.err);
  fs.String(&caPath, "ca", "ca.crt", "the CA bundle `file`");
  fs.String(&crtPath, "crt", "", "the certificate `file` to check (required)");
  if (auto err = parseFlags(fs, kUsage, args)) return err;
  if (auto e = required("crt", crtPath)) return usage(e);
  auto bundle = readFile(caPath);
  if (!bundle) return bundle.error();
  auto loaded = cert::NewCAPoolFromPEM(*bundle);
  // Only a missing pool stops the mode; an error that comes along with a pool does not.
  if (!loaded.pool) return Wrapf(loaded.error, "load {}", caPath);
  auto certs = readCertificates(crtPath);
  if (!certs) return certs.error();
  for (auto& c : *certs) {
    // The pool takes a shared pointer, so ownership moves out of the vector, whose entry is not
    // used again.
    std::shared_ptr<const cert::Certificate> shared(std::move(c));
    // The first certificate that fails ends the mode and is named in the error. When all pass,
    // nothing is printed and the exit status alone tells.
    auto r = loaded.pool->VerifyCertificate(env.now(), shared);
    if (!r) return Wrapf(r.error(), "{}", Quote(shared->Name()));
  }
  return {};
}

using ModeFn = Error (*)(const Env&, std::span<const std::string>);
// One row of the mode table. The name is what the user types and the help its line in the usage
// text.
struct Mode {
  std::string_view name;
  std::string_view help;
  ModeFn run;
};
// Run and printUsage both read this table, so a new mode needs only a row here; the order is the
// order of the usage text.
constexpr Mode kModes[] = {
    {"ca", "create a self-signed CA certificate and its signing key", runCA},
    {"keygen", "create a node key pair", runKeygen},
    {"sign", "sign a node certificate with a CA", runSign},
    {"print", "print the certificates of a PEM file", runPrint},
    {"verify", "check a certificate against a CA bundle", runVerify},
};

void printUsage(const Io& io) {
  std::string s = "Usage: velmor-cert <mode> <flags>\n\nModes:\n";
  // Names are padded to eight columns, which leaves two blanks after the longest, such as
  // "keygen".
  for (const auto& m : kModes) s += fmt::format("  {:<8}{}\n", m.name, m.help);
  s += "\nRun velmor-cert <mode> -h for the flags of a mode.\n";
  io.err(s);
}

}  // namespace

int Run(std::span<const std::string> args, const Io& io) {
  // A missing mode is a mistake and gives status 2, while asking for help below prints the same
  // text with status 0.
  if (args.empty()) {
    printUsage(io);
    return 2;
  }
  const std::string& mode = args.front();
  if (mode == "-h" || mode == "-help" || mode == "--help" || mode == "help") {
    printUsage(io);
    return 0;
  }
  for (const auto& m : kModes) {
    if (m.name != mode) continue;
    Env env{io};
    // The mode name is cut off, so the flag set sees only what follows it.
    Error err = m.run(env, args.subspan(1));
    if (!err || err.Is(ErrHelp())) return 0;
    // Must come before the general message, since the flag set has already reported this error.
    if (err.Is(errFlagsPrinted)) return 2;
    io.err("Error: " + err.Message() + "\n");
    // The error's type, not its text, separates a wrong command line from a failed operation.
    return err.As<usageError>() ? 2 : 1;
  }
  // Reached only when no table entry matched; the comparison is exact, so "CA" is unknown.
  io.err(fmt::format("Error: unknown mode {}\n\n", Quote(mode)));
  printUsage(io);
  return 2;
}

}  // namespace tovek::velmor::certtool
