// One database connection behind a small interface, so that the coordination server's SQL runs
// unchanged on SQLite and on PostgreSQL.
//
// Statements number their parameters $1, $2, ... and values are always bound, never spliced into
// the text. Results come back as text (or null) per column, which both engines produce for the
// BIGINT and TEXT columns the schema uses. A `Conn` belongs to one thread at a time (each worker
// of the server owns one); prepared statements are cached per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace tovek::coord::store {

using SqlValue = std::variant<std::monostate, int64_t, std::string>;

struct SqlResult {
  std::vector<std::vector<std::optional<std::string>>> rows;
  int64_t affected = 0;  // rows changed by INSERT, UPDATE or DELETE
};

// A failure that may succeed when the whole transaction is tried again (a PostgreSQL
// serialization failure or deadlock, SQLite busy after its wait).
const Error& ErrRetry();

class Conn {
 public:
  virtual ~Conn() = default;

  virtual Result<SqlResult> Exec(std::string_view sql, std::span<const SqlValue> params = {}) = 0;
  Result<SqlResult> Exec(std::string_view sql, std::initializer_list<SqlValue> params) {
    return Exec(sql, std::span<const SqlValue>(params.begin(), params.size()));
  }

  // A transaction that will write. SQLite takes the write lock at once, so two writers never
  // deadlock on a lock upgrade; `exclusive` additionally serialises against every other
  // exclusive transaction on PostgreSQL (schema migrations from several instances at once).
  virtual Error Begin(bool exclusive = false) = 0;
  virtual Error Commit() = 0;
  virtual void Rollback() = 0;

  // "sqlite" or "postgres", for logs.
  virtual std::string_view Engine() const = 0;
};

// Opens (creating) the SQLite database file in WAL mode, waiting up to `busyTimeout` for locks.
// `fullSync` makes every commit durable against power loss, not only against a crash.
Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path, std::chrono::milliseconds busyTimeout,
                                         bool fullSync);
// Connects to PostgreSQL with a libpq connection URL or key=value string. Statements time out
// after `statementTimeout`. Errors never contain the URL (it may hold a password).
Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& url, std::chrono::milliseconds statementTimeout);

}  // namespace tovek::coord::store
