// PostgreSQL through libpq: one connection per Conn, statements prepared once per connection
// (named s1, s2, ...) and run with text parameters.
#include <libpq-fe.h>

#include <string>
#include <unordered_map>

#include "coord/store/conn.h"

namespace tovek::coord::store {
namespace {

// PQclear accepts null, so a `resultPtr` may hold the null libpq returns when it could not build a
// result.
struct resultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using resultPtr = std::unique_ptr<PGresult, resultDeleter>;

// serialization_failure, deadlock_detected: the transaction lost a race and may be run again.
bool retryableState(const char* state) {
  // The state is null when the error did not come from the server, such as a lost connection; that
  // is not retried.
  return state && (std::string_view(state) == "40001" || std::string_view(state) == "40P01");
}

class pgConn final : public Conn {
 public:
  explicit pgConn(PGconn* c) : c_(c) {}
  ~pgConn() override { PQfinish(c_); }

  // An error inside a transaction makes PostgreSQL refuse further statements until `Rollback`, so
  // callers must stop at the first failure.
  Result<SqlResult> Exec(std::string_view sql, std::span<const SqlValue> params) override {
    auto name = prepare(sql);
    if (!name) return name.error();
    // `text` gets its full size before the loop because `values` keeps pointers into its strings.
    // The integer 42 is sent as "42", a string is passed by pointer to the caller's parameter, and
    // a monostate keeps the nullptr that libpq reads as SQL NULL.
    std::vector<std::string> text(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (auto* n = std::get_if<int64_t>(&params[i])) {
        text[i] = std::to_string(*n);
        values[i] = text[i].c_str();
      } else if (auto* t = std::get_if<std::string>(&params[i])) {
        values[i] = t->c_str();
      }
    }
    // Null lengths and formats declare every parameter NUL-terminated text; the final 0 asks for
    // text results too.
    resultPtr r(PQexecPrepared(c_, name->c_str(), static_cast<int>(params.size()), values.data(), nullptr, nullptr, 0));
    if (Error e = check(r.get())) return e;
    SqlResult out;
    int rows = PQntuples(r.get());
    int cols = PQnfields(r.get());
    out.rows.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      auto& row = out.rows.emplace_back();
      row.reserve(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        // Nulls are tested first because PQgetvalue returns an empty string for them, which would
        // look like an empty TEXT value.
        if (PQgetisnull(r.get(), i, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(r.get(), i, c), static_cast<size_t>(PQgetlength(r.get(), i, c))));
        }
      }
    }
    // The count is an empty string for statements without one, such as CREATE TABLE, and becomes
    // 0.
    const char* n = PQcmdTuples(r.get());
    out.affected = n && *n ? std::stoll(n) : 0;
    return out;
  }

  Error Begin(bool exclusive) override {
    // BEGIN must come first: the advisory lock belongs to the surrounding transaction, and outside
    // one it would be released as soon as the SELECT ended.
    if (Error e = simple("BEGIN")) return e;
    // One fixed advisory lock key for schema changes, released at the end of the transaction.
    if (exclusive) return simple("SELECT pg_advisory_xact_lock(7305921)");
    return Error();
  }
  Error Commit() override { return simple("COMMIT"); }
  void Rollback() override {
    // With no transaction open this does nothing, so it can follow a failed `Begin` or `Commit`.
    if (PQtransactionStatus(c_) != PQTRANS_IDLE) {
      resultPtr r(PQexec(c_, "ROLLBACK"));
    }
  }
  std::string_view Engine() const override { return "postgres"; }

  Error simple(const char* sql) {
    resultPtr r(PQexec(c_, sql));
    return check(r.get());
  }

 private:
  Result<std::string> prepare(std::string_view sql) {
    auto it = names_.find(std::string(sql));
    if (it != names_.end()) return it->second;
    std::string name = "s" + std::to_string(names_.size() + 1);
    std::string text(sql);
    resultPtr r(PQprepare(c_, name.c_str(), text.c_str(), 0, nullptr));
    if (Error e = check(r.get())) return e;
    // Recorded only once the server has accepted the statement, so a failed text is prepared anew
    // next time. The first text becomes s1, the second s2.
    names_.emplace(std::move(text), name);
    return name;
  }

  // A null result means libpq could not produce one, so the message is then taken from the
  // connection.
  Error check(PGresult* r) const {
    ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Error();
    if (r && retryableState(PQresultErrorField(r, PG_DIAG_SQLSTATE))) return Error::Wrap("postgres", ErrRetry());
    std::string msg = r ? PQresultErrorMessage(r) : PQerrorMessage(c_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Errorf("postgres: {}", msg);
  }

  PGconn* c_;
  std::unordered_map<std::string, std::string> names_;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& url, std::chrono::milliseconds statementTimeout) {
  PGconn* c = PQconnectdb(url.c_str());
  if (!c || PQstatus(c) != CONNECTION_OK) {
    std::string msg = c ? PQerrorMessage(c) : "out of memory";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    PQfinish(c);
    return Errorf("connect to postgres: {}", msg);
  }
  // From here the connection has an owner, so a failing SET below also closes it.
  auto conn = std::make_unique<pgConn>(c);
  // A bare number is read as milliseconds: 5000 gives a limit of five seconds, and 0 would switch
  // the limit off.
  std::string timeout = fmt::format("SET statement_timeout = {}", statementTimeout.count());
  if (Error e = conn->simple(timeout.c_str())) return Error::Wrap("connect to postgres", e);
  if (Error e = conn->simple("SET client_min_messages = warning")) return Error::Wrap("connect to postgres", e);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tovek::coord::store
