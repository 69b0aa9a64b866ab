// SQLite: one database handle per Conn, statements prepared once and kept, "$N" parameters
// rewritten to SQLite's "?N" form at preparation.
#include <sqlite3.h>

#include <unordered_map>

#include "coord/store/conn.h"

namespace tovek::coord::store {

// Shared by both engines: `pgConn` wraps this same error, and the store's retry loop recognises it
// with `Is` whichever database is in use.
const Error& ErrRetry() {
  static const Error e = Error::New("database busy, try again");
  return e;
}

namespace {

// Only the '$' before a digit changes, so "$10" becomes "?10" and the length stays the same.
// Quoted literals are not skipped, so SQL passed here must not contain a '$' and digit inside one.
std::string toSQLiteParams(std::string_view sql) {
  std::string out(sql);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

class sqliteConn final : public Conn {
 public:
  explicit sqliteConn(sqlite3* db) : db_(db) {}
  ~sqliteConn() override {
    // Statements are finalized before the handle goes, because an unfinalized one would keep the
    // closed database connection alive.
    for (auto& [_, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  Result<SqlResult> Exec(std::string_view sql, std::span<const SqlValue> params) override {
    auto st = prepare(sql);
    if (!st) return st.error();
    sqlite3_stmt* s = *st;
    // Runs on every exit, errors included. A statement left in mid-step would hold its locks, and
    // old bindings would otherwise stay in the cached statement for its next use. An error value
    // is built before this runs, so its message is read first.
    struct resetter {
      sqlite3_stmt* s;
      ~resetter() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{s};
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, so `params[0]` binds to ?1.
      int idx = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      if (auto* n = std::get_if<int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(s, idx, *n);
      } else if (auto* t = std::get_if<std::string>(&params[i])) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on how long
        // the caller's string lives.
        rc = sqlite3_bind_text(s, idx, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(s, idx);
      }
      if (rc != SQLITE_OK) return fail(rc);
    }
    SqlResult out;
    int cols = sqlite3_column_count(s);
    // Stepping on to SQLITE_DONE finishes the statement, which also matters for an UPDATE with
    // RETURNING that yields rows.
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(rc);
      auto& row = out.rows.emplace_back();
      row.reserve(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          // The text is fetched before its byte count, because fetching may convert the value and
          // the count must describe the converted form.
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          row.emplace_back(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, c))));
        }
      }
    }
    // SQLite keeps this count from the latest INSERT, UPDATE or DELETE, so it means nothing after
    // a SELECT.
    out.affected = sqlite3_changes64(db_);
    return out;
  }

  // The exclusive flag needs no extra work: BEGIN IMMEDIATE already admits one writer at a time to
  // the whole database.
  Error Begin(bool) override { return simple("BEGIN IMMEDIATE"); }
  Error Commit() override { return simple("COMMIT"); }
  void Rollback() override {
    // SQLite ends the transaction itself on some errors; autocommit is then on again and a
    // ROLLBACK would fail.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  std::string_view Engine() const override { return "sqlite"; }

  Error simple(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Error() : fail(rc);
  }

 private:
  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    auto it = stmts_.find(std::string(sql));
    if (it != stmts_.end()) return it->second;
    // The cache key stays the caller's "$N" text; only the text given to SQLite is rewritten.
    std::string text = toSQLiteParams(sql);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    stmts_.emplace(std::string(sql), st);
    return st;
  }

  Error fail(int rc) const {
    // The low byte is the primary code, so extended variants match too: SQLITE_BUSY_SNAPSHOT is
    // 517, and 517 & 0xff is 5, SQLITE_BUSY.
    int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error::Wrap("sqlite", ErrRetry());
    return Errorf("sqlite: {}", sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path, std::chrono::milliseconds busyTimeout,
                                         bool fullSync) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it carries the message and still
    // has to be closed.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Errorf("open sqlite database {}: {}", Quote(path), msg);
  }
  auto conn = std::make_unique<sqliteConn>(db);
  sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
  // WAL lets readers run beside the one writer; foreign keys keep a device from naming a room
  // that does not exist.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON"}) {
    if (Error e = conn->simple(pragma)) return Error::Wrap("open sqlite database", e);
  }
  if (Error e = conn->simple(fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) {
    return Error::Wrap("open sqlite database", e);
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tovek::coord::store
