// The coordination server's data: rooms, devices with their overlay addresses, and the address
// counter, with the operations the API needs, each one transaction. The SQL is the same for
// SQLite and PostgreSQL (conn.h); the schema is migrated at open.
//
// A `Store` wraps one `Conn` and is used by one thread at a time (one per worker). Several
// stores, threads and server instances may share one database: every operation is safe against
// the others (addresses come from one counter row, codes and device IDs are primary keys).
// Times are Unix seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coord/store/conn.h"

namespace tovek::coord::store {

// Errors compared by identity.
const Error& ErrRoomNotFound();   // no such room, or it has closed
const Error& ErrNotOwner();       // the device or room belongs to someone else
const Error& ErrUnknownDevice();  // never enrolled
const Error& ErrPoolExhausted();  // no overlay address left in the network

struct UserRef {
  std::string issuer;
  std::string subject;
  friend bool operator==(const UserRef&, const UserRef&) = default;
};

// The overlay network: first and last usable address (host order) and the addresses that are
// never handed to devices (lighthouses, relays).
struct AddressPlan {
  std::string network;  // CIDR text, recorded at first open; a later mismatch refuses to open
  uint32_t first = 0;
  uint32_t last = 0;
  std::set<uint32_t> reserved;
};

struct RoomRow {
  std::string code;
  std::string name;
};

struct EnrollInput {
  std::string deviceID;
  UserRef user;
  std::string userName;
  std::string deviceName;
  std::string publicKey;  // PEM
  std::string room;       // canonical code or empty
  int64_t now = 0;
};

// What the signer returns for the allotted address; runs inside the transaction so that a
// failed signature changes nothing.
struct Issued {
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
  std::string certificate;
};
using SignFunc = std::function<Result<Issued>(uint32_t address, const std::optional<RoomRow>& room)>;

struct EnrollOutcome {
  uint32_t address = 0;
  std::optional<RoomRow> room;
  Issued issued;
};

struct PeerRow {
  std::string deviceName;
  std::string userName;
  uint32_t address = 0;
};

struct PeersOutcome {
  std::optional<RoomRow> room;  // absent: not in a room, or the room has closed
  std::vector<PeerRow> peers;   // by address
};

class Store {
 public:
  // Migrates the schema and checks (or records) the network. `roomIdle` is how long a room stays
  // open without an enrolled device.
  static Result<std::unique_ptr<Store>> Open(std::unique_ptr<Conn> conn, const AddressPlan& plan, int64_t roomIdle);

  // Records the device (first enrollment allots its address) in the room and has `sign` issue
  // its certificate. ErrRoomNotFound, ErrNotOwner, ErrPoolExhausted, or a database error.
  Result<EnrollOutcome> Enroll(const EnrollInput& in, const SignFunc& sign);
  // Inserts the room unless the code is taken; false when it is (the caller draws another).
  Result<bool> CreateRoom(const RoomRow& room, const UserRef& creator, int64_t now);
  // Closes an open room; `by` must be its creator unless empty (the operator).
  Error CloseRoom(const std::string& code, const std::optional<UserRef>& by, int64_t now);
  // The device's room and its members whose certificates are valid at `now`.
  // ErrUnknownDevice, ErrNotOwner.
  Result<PeersOutcome> Peers(const std::string& deviceID, const UserRef& user, int64_t now);
  // Address of a device, for tests and the operator.
  Result<std::optional<uint32_t>> DeviceAddress(const std::string& deviceID);

  Conn& conn() { return *conn_; }

 private:
  Store(std::unique_ptr<Conn> conn, AddressPlan plan, int64_t roomIdle)
      : conn_(std::move(conn)), plan_(std::move(plan)), roomIdle_(roomIdle) {}

  Error migrate();
  // Must run inside a transaction.
  Result<std::optional<RoomRow>> openRoom(const std::string& code, int64_t now);
  Result<uint32_t> allocate();
  Result<EnrollOutcome> enrollOnce(const EnrollInput& in, const SignFunc& sign);

  std::unique_ptr<Conn> conn_;
  AddressPlan plan_;
  int64_t roomIdle_;
};

}  // namespace tovek::coord::store
