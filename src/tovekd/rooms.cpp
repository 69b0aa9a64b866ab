// Rooms and display names: create, join and leave a room, and choose the name others see. Each
// comes down to enrolling again and applying the new certificate (switchRoom), run with opMu held;
// validation happens before any lock.
//
// switchRoom: enroll -> store room and enrollment -> start a session, or reload the running
// engine -> on a room change: close non-lighthouse tunnels, empty roster and fan-out targets,
// wake the roster loop.
#include <unistd.h>

#include <climits>

#include "common/room_code.h"
#include "tovekd/coord_client.h"
#include "tovekd/daemon.h"

namespace tovek::tovekd {

inline constexpr size_t kMaxNameLength = 32;

namespace {

bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) {
    len = 1;
    return true;
  }
  // U+0085, U+00A0 and the Unicode spaces of the general punctuation and CJK blocks.
  static constexpr std::string_view kSpaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                  "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces) {
    if (s.substr(i, sp.size()) == sp) {
      len = sp.size();
      return true;
    }
  }
  if (s.size() >= i + 3 && s[i] == '\xE2' && s[i + 1] == '\x80' && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
    len = 3;
    return true;
  }
  return false;
}

std::string trimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && isSpaceAt(s, 0, len)) s.remove_prefix(len);
  // Trailing: walk back to the start of the last code point and test it.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    if (isSpaceAt(s, start, len) && start + len == s.size()) {
      s.remove_suffix(len);
    } else {
      break;
    }
  }
  return std::string(s);
}

// Code points, counting each invalid byte as one.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string Daemon::displayName() const {
  if (!st.DisplayName.empty()) return st.DisplayName;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::string();
  return host;
}

Result<api::RoomInfo> Daemon::CreateRoom(const Context& ctx, const std::string& name) {
  std::lock_guard op(opMu);
  auto token = idToken(ctx);
  if (!token) return token.error();
  std::string serverURL;
  {
    std::lock_guard lk(mu);
    serverURL = st.ServerURL;
  }
  auto room = newCoordClient(serverURL).createRoom(ctx, *token, name);
  if (!room) return Error::Wrap("create room", room.error());
  // The room exists on the server from here on, even when the switch into it fails.
  if (Error e = switchRoom(ctx, room->Code)) return e;
  return room;
}

Error Daemon::JoinRoom(const Context& ctx, const std::string& code) {
  std::string norm = NormalizeRoomCode(code);
  if (norm.empty()) return Errorf("{} is not a room code, they look like K7QM-X2PA", Quote(code));
  std::lock_guard op(opMu);
  Error err = switchRoom(ctx, norm);
  if (err && isNotFound(err)) return Errorf("room {} doesn't exist or has closed", norm);
  return err;
}

Error Daemon::LeaveRoom(const Context& ctx) {
  std::lock_guard op(opMu);
  return switchRoom(ctx, std::string());
}

Error Daemon::switchRoom(const Context& ctx, const std::string& code) {
  bool changed;
  {
    std::lock_guard lk(mu);
    changed = (st.Enrollment ? roomCode(st.Enrollment->Room) : std::string()) != code;
  }
  auto answer = enrollRoom(ctx, code);
  if (!answer) return answer.error();
  if (Error e = updateState([&](State& s) {
        s.Room = code;
        s.Enrollment = *answer;
      })) {
    return e;
  }
  mesh::Options opts;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu);
    opts = meshOptions();
    lastErr.clear();
    s = session;
  }
  if (!s) return startSession();
  if (Error e = s->node->Reload(opts)) return Error::Wrap("apply room certificate", e);
  if (!changed) return Error();
  // No tunnel admitted under the old room's certificate may survive; the lighthouses serve every
  // room.
  s->node->CloseAllTunnels(true);
  s->setRoster({});
  s->kick.Raise();
  log.Info("switched room", {{"room", code}});
  return Error();
}

Error Daemon::SetName(const Context& ctx, const std::string& name) {
  std::string n = trimSpace(name);
  if (codePoints(n) > kMaxNameLength) return Errorf("names can be at most {} characters", kMaxNameLength);
  if (n.find('@') != std::string::npos) return Error::New("names can't contain @");
  std::lock_guard op(opMu);
  std::string room;
  if (Error e = updateState([&](State& next) {
        next.DisplayName = n;
        room = next.Room;
      })) {
    return e;
  }
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu);
    s = session;
  }
  if (!s) return Error();
  return switchRoom(ctx, room);
}

}  // namespace tovek::tovekd
