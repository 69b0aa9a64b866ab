#include "tovekd/state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

OrderedJson ToJSON(const State& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.ServerURL.empty()) j["server_url"] = v.ServerURL;
  j["device_id"] = v.DeviceID;
  if (!v.PrivateKey.empty()) j["private_key"] = v.PrivateKey;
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
  r.Str("private_key", out.PrivateKey);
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

Result<State> loadState(const std::string& dir) {
  std::string path = dir + "/" + std::string(kStateFile);
  State st;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return pathError("open", path, errno);
  } else {
    std::string text;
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
    auto j = ParseJSON(text);
    if (!j) return j.error();
    if (Error e = FromJSON(*j, st)) return e;
  }
  if (st.DeviceID.empty()) {
    auto id = newDeviceID();
    if (!id) return id.error();
    st.DeviceID = *id;
  }
  return st;
}

Error State::save(const std::string& dir) const {
  std::string path = dir + "/" + std::string(kStateFile);
  std::string tmp = path + ".tmp";
  std::string text = MarshalJSONIndent(ToJSON(*this));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  // A stale temporary file from a crash may carry wider permissions; the content is secret.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return pathError("chmod", tmp, e);
  }
  Error err = writeAll(fd, text, tmp);
  if (!err && ::fsync(fd) != 0) err = pathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = pathError("close", tmp, errno);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
  return Error();
}

}  // namespace tovek::tovekd
