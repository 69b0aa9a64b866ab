#include "tovekd/state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace tovek::tovekd {

namespace {

Error pathError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return Error();
}

// The file's text carries the private key; copies we own are wiped once used.
void wipe(std::string& s) { WipeBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size())); }

// ParseJSON reads the first value only; the state file must hold exactly one, so that a file cut
// and pasted together, or with a second object appended, is not half-read.
Error onlySpaceAfterValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  Json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return Error::New("json: malformed value");  // ParseJSON has already accepted it
  }
  auto pos = in.tellg();
  if (pos < 0) return Error();  // the value ran to the end of the text
  for (size_t i = static_cast<size_t>(pos); i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return Errorf("json: invalid character {} after top-level value", Quote(std::string_view(&text[i], 1)));
  }
  return Error();
}

}  // namespace

bool operator==(const State& a, const State& b) {
  return a.ServerURL == b.ServerURL && a.DeviceID == b.DeviceID && a.privateKeyPEM() == b.privateKeyPEM() &&
         a.OIDC == b.OIDC && a.Token == b.Token && a.IDToken == b.IDToken && a.Enrollment == b.Enrollment &&
         a.Room == b.Room && a.DisplayName == b.DisplayName;
}

OrderedJson ToJSON(const State& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.ServerURL.empty()) j["server_url"] = v.ServerURL;
  j["device_id"] = v.DeviceID;
  if (!v.PrivateKey.empty()) j["private_key"] = std::string(v.privateKeyPEM());
  if (v.OIDC) j["oidc"] = api::ToJSON(*v.OIDC);
  if (v.Token) j["token"] = api::ToJSON(*v.Token);
  if (!v.IDToken.empty()) j["id_token"] = v.IDToken;
  if (v.Enrollment) j["enrollment"] = api::ToJSON(*v.Enrollment);
  if (!v.Room.empty()) j["room"] = v.Room;
  if (!v.DisplayName.empty()) j["display_name"] = v.DisplayName;
  return j;
}

Error FromJSON(const Json& j, State& out) {
  JsonReader r(j, "State");
  r.Str("server_url", out.ServerURL);
  r.Str("device_id", out.DeviceID);
  std::string key;
  r.Str("private_key", key);
  out.setPrivateKeyPEM(key);
  wipe(key);
  r.Opt("oidc", out.OIDC);
  r.Opt("token", out.Token);
  r.Str("id_token", out.IDToken);
  r.Opt("enrollment", out.Enrollment);
  r.Str("room", out.Room);
  r.Str("display_name", out.DisplayName);
  return r.Err();
}

Result<std::string> newDeviceID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("device id: {}", std::strerror(errno));
    }
    got += size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

Result<int> openStateDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat lsb {};
    if (::lstat(dir.c_str(), &lsb) == 0 && S_ISLNK(lsb.st_mode)) return Errorf("state directory {} is a symlink", dir);
    return pathError("open", dir, e);
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    int e = errno;
    ::close(fd);
    return pathError("stat", dir, e);
  }
  if (sb.st_uid != ::geteuid()) {
    ::close(fd);
    return Errorf("state directory {} is owned by uid {}", dir, sb.st_uid);
  }
  return fd;
}

Result<State> loadState(const std::string& dir) {
  std::string path = dir + "/" + std::string(kStateFile);
  State st;
  int dfd = -1;
  if (auto d = openStateDir(dir)) {
    dfd = *d;
  } else if (struct stat lsb {}; ::lstat(dir.c_str(), &lsb) == 0 || errno != ENOENT) {
    return d.error();
  }
  // No directory yet reads as no file yet.
  int fd = dfd < 0 ? -1 : ::openat(dfd, std::string(kStateFile).c_str(), O_RDONLY | O_CLOEXEC);
  int openErr = dfd < 0 ? ENOENT : errno;
  if (dfd >= 0) ::close(dfd);
  if (fd < 0) {
    if (openErr != ENOENT) return pathError("open", path, openErr);
  } else {
    std::string text;
    // Sized once, so growing leaves no unwiped copy of the key behind.
    if (struct stat sb {}; ::fstat(fd, &sb) == 0 && sb.st_size > 0 && sb.st_size < (1 << 24)) {
      text.reserve(static_cast<size_t>(sb.st_size) + 1);
    }
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return pathError("read", path, e);
      }
      if (n == 0) break;
      text.append(buf, size_t(n));
    }
    ::close(fd);
    WipeBytes(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    auto j = ParseJSON(text);
    Error err = j ? onlySpaceAfterValue(text) : j.error();
    wipe(text);
    if (err) return err;
    Error decodeErr = FromJSON(*j, st);
    if (auto it = j->find("private_key"); it != j->end() && it->is_string()) wipe(it->get_ref<std::string&>());
    if (decodeErr) return decodeErr;
  }
  if (st.DeviceID.empty()) {
    auto id = newDeviceID();
    if (!id) return id.error();
    st.DeviceID = *id;
  }
  return st;
}

Error State::save(const std::string& dir, bool* replaced) const {
  if (replaced) *replaced = false;
  const std::string name(kStateFile);
  const std::string tmpName = name + ".tmp";
  std::string path = dir + "/" + name;
  std::string tmp = path + ".tmp";
  auto d = openStateDir(dir);
  if (!d) return d.error();
  int dfd = *d;
  auto fail = [dfd](Error e) {
    ::close(dfd);
    return e;
  };
  // A crash between writing and renaming leaves a temporary file behind; whatever is at that name
  // (it may have been replaced by a link meanwhile) is removed, and the new file must be our own.
  if (::unlinkat(dfd, tmpName.c_str(), 0) != 0 && errno != ENOENT) return fail(pathError("remove", tmp, errno));
  int fd = ::openat(dfd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", tmp, errno));
  // The umask may have narrowed the mode; the service reads the file back.
  Error err;
  if (::fchmod(fd, 0600) != 0) err = pathError("chmod", tmp, errno);
  if (!err) {
    std::string text = MarshalJSONIndent(ToJSON(*this));
    err = writeAll(fd, text, tmp);
    wipe(text);
  }
  if (!err && ::fsync(fd) != 0) err = pathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = pathError("close", tmp, errno);
  if (err) {
    ::unlinkat(dfd, tmpName.c_str(), 0);
    return fail(err);
  }
  if (::renameat(dfd, tmpName.c_str(), dfd, name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dfd, tmpName.c_str(), 0);
    return fail(Errorf("rename {} {}: {}", tmp, path, std::strerror(e)));
  }
  if (replaced) *replaced = true;
  // The rename reaches the disk with the directory.
  if (::fsync(dfd) != 0) return fail(pathError("sync", dir, errno));
  ::close(dfd);
  return Error();
}

}  // namespace tovek::tovekd
