/*
 * Keeps rooms, devices and the address counter in SQL, and decides who may enroll a device, close
 * a room or see its peers. Opening a store first brings the schema up to date and checks that the
 * database belongs to the configured network. Enrolling and the room changes then run in write
 * transactions that start over after a lost race, while the lookups read directly. An enrollment
 * ties the tables together: it checks the room, picks or keeps an address, has the certificate
 * signed, and stores the device and the room's extended life in one commit.
 */
#include "coord/store/store.h"

#include <charconv>

namespace tovek::coord::store {

// Also covers a room that has gone idle, because the queries treat it just like a closed one.
const Error& ErrRoomNotFound() {
  static const Error e = Error::New("room not found or closed");
  return e;
}
// Used for devices and rooms alike: enrolling, listing peers and closing a room all answer with it
// when issuer and subject do not both match.
const Error& ErrNotOwner() {
  static const Error e = Error::New("belongs to another user");
  return e;
}
const Error& ErrUnknownDevice() {
  static const Error e = Error::New("unknown device");
  return e;
}
const Error& ErrPoolExhausted() {
  static const Error e = Error::New("no overlay address left in the network");
  return e;
}

namespace {

// Each entry is one schema version; the statements of a version run in one transaction.
// Only types both engines read alike: TEXT and BIGINT (Unix seconds, IPv4 addresses as numbers).
const std::vector<std::vector<std::string_view>> kMigrations = {
    {
        "CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE address_pool (id BIGINT PRIMARY KEY, next_address BIGINT NOT NULL)",
        // active_until: the latest expiry of a certificate issued into the room (creation time
        // before the first); the room closes `roomIdle` after it.
        "CREATE TABLE rooms (code TEXT PRIMARY KEY, name TEXT NOT NULL, creator_issuer TEXT NOT NULL, "
        "creator_subject TEXT NOT NULL, created_at BIGINT NOT NULL, active_until BIGINT NOT NULL, "
        "closed_at BIGINT)",
        "CREATE TABLE devices (device_id TEXT PRIMARY KEY, owner_issuer TEXT NOT NULL, "
        "owner_subject TEXT NOT NULL, user_name TEXT NOT NULL, device_name TEXT NOT NULL, "
        "public_key TEXT NOT NULL, address BIGINT NOT NULL UNIQUE, room TEXT REFERENCES rooms (code), "
        "issued_at BIGINT NOT NULL, expires_at BIGINT NOT NULL)",
        "CREATE INDEX devices_room ON devices (room, expires_at)",
    },
};

// Null or text that is not a number gives 0, so callers must ask only for columns where 0 is an
// acceptable reading.
int64_t toInt(const std::optional<std::string>& v) {
  int64_t n = 0;
  if (v) std::from_chars(v->data(), v->data() + v->size(), n);
  return n;
}

std::string text(const std::optional<std::string>& v) { return v.value_or(""); }

// Runs `body` in a write transaction, rolling back on error and trying again (a few times) when
// the database reports a lost race.
template <class T, class F>
Result<T> inTx(Conn& c, F&& body) {
  // Holds the latest retryable error, which is returned once all five attempts have lost their
  // race.
  Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Error e = c.Begin()) {
      c.Rollback();
      if (e.Is(ErrRetry())) {
        last = e;
        continue;
      }
      return e;
    }
    // `body` may run up to five times, so apart from database changes, which are rolled back, its
    // effects must bear repeating.
    Result<T> r = body();
    if (!r) {
      c.Rollback();
      if (r.error().Is(ErrRetry())) {
        last = r.error();
        continue;
      }
      return r;
    }
    // The commit can lose the race as well, so a result from `body` counts only after it succeeds.
    if (Error e = c.Commit()) {
      c.Rollback();
      if (e.Is(ErrRetry())) {
        last = e;
        continue;
      }
      return e;
    }
    return r;
  }
  return last;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(std::unique_ptr<Conn> conn, const AddressPlan& plan, int64_t roomIdle) {
  std::unique_ptr<Store> s(new Store(std::move(conn), plan, roomIdle));
  // Migrating before the store is returned means callers only get one whose tables exist and whose
  // network matches.
  if (Error e = s->migrate()) return Error::Wrap("migrate database", e);
  return s;
}

Error Store::migrate() {
  Conn& c = *conn_;
  // All the work sits in one lambda so that its many error exits share a single rollback below.
  auto applied = [&]() -> Result<bool> {
    if (auto r = c.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY)"); !r) {
      return r.error();
    }
    // MAX over an empty table is null, so COALESCE makes a new database version 0 and guarantees
    // the one row read below.
    auto cur = c.Exec("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!cur) return cur.error();
    int64_t have = toInt(cur->rows.at(0).at(0));
    // Refuses to run on a schema made by a newer program. With one known version, 0 and 1 pass and
    // 2 is an error.
    if (have > static_cast<int64_t>(kMigrations.size())) {
      return Errorf("schema version {} is newer than this program knows ({})", have, kMigrations.size());
    }
    // Version v + 1 lives at index v: a database at 0 runs entry 0 and records version 1, and one
    // at 1 runs nothing. Changes must therefore be appended as new entries, since an edited old
    // entry would not reach existing databases.
    for (size_t v = static_cast<size_t>(have); v < kMigrations.size(); ++v) {
      for (std::string_view sql : kMigrations[v]) {
        if (auto r = c.Exec(sql); !r) return Wrapf(r.error(), "schema version {}", v + 1);
      }
      if (auto r = c.Exec("INSERT INTO schema_migrations (version) VALUES ($1)", {static_cast<int64_t>(v + 1)}); !r) {
        return r.error();
      }
    }
    // The first start stores the network and later starts leave it alone. Reading it back shows a
    // changed configuration, which is refused because stored addresses belong to the old network.
    if (auto r = c.Exec("INSERT INTO settings (name, value) VALUES ('network', $1) ON CONFLICT (name) DO NOTHING",
                        {plan_.network});
        !r) {
      return r.error();
    }
    auto net = c.Exec("SELECT value FROM settings WHERE name = 'network'");
    if (!net) return net.error();
    if (text(net->rows.at(0).at(0)) != plan_.network) {
      return Errorf("the database was made for network {}, not {}", text(net->rows.at(0).at(0)), plan_.network);
    }
    // Seeds the counter on the first start only; resetting it later would hand out addresses
    // already in use.
    if (auto r = c.Exec("INSERT INTO address_pool (id, next_address) VALUES (1, $1) ON CONFLICT (id) DO NOTHING",
                        {static_cast<int64_t>(plan_.first)});
        !r) {
      return r.error();
    }
    return true;
  };
  // The exclusive form makes several servers starting at once migrate one after another, so the
  // version is read only when the lock is held.
  if (Error e = c.Begin(true)) return e;
  auto r = applied();
  if (!r) {
    c.Rollback();
    return r.error();
  }
  if (Error e = c.Commit()) {
    c.Rollback();
    return e;
  }
  return Error();
}

// An empty optional means unknown, closed or idle, and an error means the query failed. Idleness
// is worked out on reading, with nothing written: with active_until 1000 and an idle time of 100,
// the room is open at 1099 and gone at 1100.
Result<std::optional<RoomRow>> Store::openRoom(const std::string& code, int64_t now) {
  auto r = conn_->Exec("SELECT name FROM rooms WHERE code = $1 AND closed_at IS NULL AND active_until > $2",
                       {code, now - roomIdle_});
  if (!r) return r.error();
  if (r->rows.empty()) return std::optional<RoomRow>();
  return std::optional<RoomRow>(RoomRow{code, text(r->rows[0][0])});
}

Result<uint32_t> Store::allocate() {
  // The counter only grows, so an address is never handed out twice, even after a device is gone.
  for (;;) {
    // The update and the read are one statement, so two servers cannot get the same number. A
    // counter at 50 moves to 51 and returns 50; if 50 is reserved, the next round returns 51.
    auto r = conn_->Exec("UPDATE address_pool SET next_address = next_address + 1 WHERE id = 1 RETURNING next_address - 1");
    if (!r) return r.error();
    if (r->rows.empty()) return Error::New("address counter missing");
    int64_t a = toInt(r->rows[0][0]);
    // `last` is itself usable. The error makes the caller's transaction roll back, which also
    // undoes the counter's step.
    if (a < plan_.first || a > plan_.last) return ErrPoolExhausted();
    if (!plan_.reserved.contains(static_cast<uint32_t>(a))) return static_cast<uint32_t>(a);
  }
}

// One attempt at an enrollment, to be run inside `inTx`: it relies on the rollback to undo an
// allocated address when a later step fails.
Result<EnrollOutcome> Store::enrollOnce(const EnrollInput& in, const SignFunc& sign) {
  EnrollOutcome out;
  // An empty room name means enrolling without a room. A named room is checked first, before any
  // address is taken or certificate signed.
  if (!in.room.empty()) {
    auto room = openRoom(in.room, in.now);
    if (!room) return room.error();
    if (!*room) return ErrRoomNotFound();
    out.room = std::move(*room);
  }
  auto dev = conn_->Exec("SELECT owner_issuer, owner_subject, address FROM devices WHERE device_id = $1", {in.deviceID});
  if (!dev) return dev.error();
  bool known = !dev->rows.empty();
  if (known) {
    // Ownership is settled before anything changes, so knowing a device ID is not enough to take
    // the device over. A renewal by its owner keeps the address.
    if (UserRef{text(dev->rows[0][0]), text(dev->rows[0][1])} != in.user) return ErrNotOwner();
    out.address = static_cast<uint32_t>(toInt(dev->rows[0][2]));
    // A lighthouse configured after this device enrolled may have taken its address: move on.
    if (plan_.reserved.contains(out.address)) {
      auto a = allocate();
      if (!a) return a.error();
      out.address = *a;
    }
  } else {
    auto a = allocate();
    if (!a) return a.error();
    out.address = *a;
  }
  // Signing needs the final address and room, and the rows below need the issue and expiry times
  // it returns. It runs within the transaction and again on each retry, so `sign` may be called
  // several times for one request.
  auto issued = sign(out.address, out.room);
  if (!issued) return issued.error();
  out.issued = std::move(*issued);
  // No room must be stored as null: an empty string would violate the foreign key to rooms, and
  // `Peers` recognises a roomless device by the null. Renewing without a room thus takes the
  // device out of its old one.
  SqlValue room = in.room.empty() ? SqlValue() : SqlValue(in.room);
  if (known) {
    auto u = conn_->Exec(
        "UPDATE devices SET user_name = $4, device_name = $5, public_key = $6, room = $7, issued_at = $8, "
        "expires_at = $9, address = $10 WHERE device_id = $1 AND owner_issuer = $2 AND owner_subject = $3",
        {in.deviceID, in.user.issuer, in.user.subject, in.userName, in.deviceName, in.publicKey, room,
         out.issued.issuedAt, out.issued.expiresAt, static_cast<int64_t>(out.address)});
    if (!u) return u.error();
    // The owner is repeated in the WHERE clause, so no row changes if the device was removed or
    // changed hands since it was read.
    if (u->affected != 1) return ErrNotOwner();
  } else {
    // DO NOTHING turns a duplicate device ID into zero affected rows. A plain constraint error
    // would not be recognised as retryable.
    auto i = conn_->Exec(
        "INSERT INTO devices (device_id, owner_issuer, owner_subject, user_name, device_name, public_key, address, "
        "room, issued_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
        "ON CONFLICT (device_id) DO NOTHING",
        {in.deviceID, in.user.issuer, in.user.subject, in.userName, in.deviceName, in.publicKey,
         static_cast<int64_t>(out.address), room, out.issued.issuedAt, out.issued.expiresAt});
    if (!i) return i.error();
    // Another server enrolled the same new device at the same moment: start over, as a renewal.
    if (i->affected != 1) return Error::Wrap("device enrolled concurrently", ErrRetry());
  }
  if (out.room) {
    // Moves the room's life only forward: with active_until 1000, an expiry of 1200 is stored and
    // one of 900 changes nothing. Zero affected rows is therefore a normal outcome.
    auto u = conn_->Exec("UPDATE rooms SET active_until = $2 WHERE code = $1 AND active_until < $2",
                         {in.room, out.issued.expiresAt});
    if (!u) return u.error();
  }
  return out;
}

Result<EnrollOutcome> Store::Enroll(const EnrollInput& in, const SignFunc& sign) {
  return inTx<EnrollOutcome>(*conn_, [&] { return enrollOnce(in, sign); });
}

// False means the code is already taken, also by a closed room, since closing keeps the row. The
// fifth parameter fills both times, so a room nobody joins goes idle counting from its creation.
Result<bool> Store::CreateRoom(const RoomRow& room, const UserRef& creator, int64_t now) {
  return inTx<bool>(*conn_, [&]() -> Result<bool> {
    auto r = conn_->Exec(
        "INSERT INTO rooms (code, name, creator_issuer, creator_subject, created_at, active_until) "
        "VALUES ($1, $2, $3, $4, $5, $5) ON CONFLICT (code) DO NOTHING",
        {room.code, room.name, creator.issuer, creator.subject, now});
    if (!r) return r.error();
    return r->affected == 1;
  });
}

// Closing twice, or closing an idle room, answers `ErrRoomNotFound`. An empty `by` skips the owner
// check. Devices keep the room's code in their rows, but `openRoom` no longer finds it.
Error Store::CloseRoom(const std::string& code, const std::optional<UserRef>& by, int64_t now) {
  auto r = inTx<bool>(*conn_, [&]() -> Result<bool> {
    auto row = conn_->Exec(
        "SELECT creator_issuer, creator_subject FROM rooms WHERE code = $1 AND closed_at IS NULL AND active_until > $2",
        {code, now - roomIdle_});
    if (!row) return row.error();
    if (row->rows.empty()) return ErrRoomNotFound();
    if (by && UserRef{text(row->rows[0][0]), text(row->rows[0][1])} != *by) return ErrNotOwner();
    auto u = conn_->Exec("UPDATE rooms SET closed_at = $2 WHERE code = $1", {code, now});
    if (!u) return u.error();
    return true;
  });
  return r.error();
}

Result<PeersOutcome> Store::Peers(const std::string& deviceID, const UserRef& user, int64_t now) {
  // Reads only; the two statements may see different moments, which a roster tolerates.
  auto dev = conn_->Exec("SELECT owner_issuer, owner_subject, room FROM devices WHERE device_id = $1", {deviceID});
  if (!dev) return dev.error();
  if (dev->rows.empty()) return ErrUnknownDevice();
  if (UserRef{text(dev->rows[0][0]), text(dev->rows[0][1])} != user) return ErrNotOwner();
  PeersOutcome out;
  // A device without a room gets an empty outcome rather than an error, and so does one whose room
  // has closed or gone idle.
  if (!dev->rows[0][2]) return out;
  auto room = openRoom(*dev->rows[0][2], now);
  if (!room) return room.error();
  if (!*room) return out;
  out.room = std::move(*room);
  // Members count only while their certificate is valid, and the asking device appears in its own
  // list. Addresses are stored as numbers, so they sort numerically.
  auto members = conn_->Exec(
      "SELECT device_name, user_name, address FROM devices WHERE room = $1 AND expires_at > $2 ORDER BY address",
      {out.room->code, now});
  if (!members) return members.error();
  out.peers.reserve(members->rows.size());
  for (auto& row : members->rows) {
    out.peers.push_back(PeerRow{text(row[0]), text(row[1]), static_cast<uint32_t>(toInt(row[2]))});
  }
  return out;
}

// An unknown device gives an empty optional, not an error. No user is compared here, unlike in
// `Peers`.
Result<std::optional<uint32_t>> Store::DeviceAddress(const std::string& deviceID) {
  auto r = conn_->Exec("SELECT address FROM devices WHERE device_id = $1", {deviceID});
  if (!r) return r.error();
  if (r->rows.empty()) return std::optional<uint32_t>();
  return std::optional<uint32_t>(static_cast<uint32_t>(toInt(r->rows[0][0])));
}

}  // namespace tovek::coord::store
