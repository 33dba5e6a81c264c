#pragma once
// A thin layer over libpq. Every bound parameter carries its PostgreSQL type, results
// are read as text through typed accessors, and connections come from a pool.
// Sessions run with TimeZone=UTC and DateStyle=ISO.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/key_lock.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

struct pg_conn;
struct pg_result;

namespace platform::pg {

using Oid = unsigned int;

// Type OIDs of the parameters the system binds.
namespace oid {
inline constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114,
                     kFloat4 = 700, kFloat8 = 701, kBoolArray = 1000, kByteaArray = 1001, kInt4Array = 1007, kTextArray = 1009,
                     kInt8Array = 1016, kFloat4Array = 1021, kFloat8Array = 1022, kDate = 1082,
                     kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950,
                     kUuidArray = 2951, kJsonb = 3802, kJsonbArray = 3807;
}

// The PostgreSQL client's error. what() is its display text, which reaches users
// unchanged in "DATABASE_ERROR" answers.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    Database,     // the server reported an error: "error returned from database: <message>"
    Connection,   // "error communicating with database: <cause>"
    PoolTimeout,  // "pool timed out while waiting for an open connection"
    PoolClosed,   // "attempted to acquire a connection on a closed pool"
    RowNotFound,  // "no rows returned by a query that expected to return at least one row"
    Decode,       // "error occurred while decoding column ...": a value that doesn't fit its reader
    // A parameter the server cannot take as given, refused before sending: a NUL byte in
    // a text value (libpq would cut the value there). A fault of the input, not of the
    // database.
    InvalidParameter,
    Stopped,  // "stopped while waiting for ...": long work's wait for a connection or a key was stopped
  };
  struct Details {
    std::string sqlstate, message, detail, hint, constraint, table, column;
    // Where the server met the error ("while updating tuple (0,1) in relation \"t\"").
    std::string context;
  };

  Error(Kind kind, std::string display, Details details = {});
  Kind kind() const { return kind_; }
  const std::string& sqlstate() const { return details_.sqlstate; }
  // The server's primary message (empty for client-side errors).
  const std::string& message() const { return details_.message; }
  const Details& details() const { return details_; }

  static Error row_not_found();

 private:
  Kind kind_;
  Details details_;
};

using Timestamp = platform::Timestamp;

// One bound parameter: its type and its text (binary for bytea), or NULL.
struct Param {
  Oid type = oid::kText;
  std::optional<std::string> value;
  bool binary = false;
};

Param null(Oid type);
Param text(std::string_view v);
Param text(const std::string& v);
Param text(const std::optional<std::string>& v);
Param text(const char* v);
Param uuid(const Uuid& v);
Param uuid(const std::optional<Uuid>& v);
Param int2(std::int16_t v);
Param int4(std::int32_t v);
Param int8(std::int64_t v);
Param int8(const std::optional<std::int64_t>& v);
Param float8(double v);
Param float8(const std::optional<double>& v);
Param boolean(bool v);
Param boolean(const std::optional<bool>& v);
// JSON text for a jsonb column; an escaped U+0000, which jsonb refuses, goes as U+FFFD.
Param jsonb(std::string_view json);
Param jsonb(const std::string& json);
Param jsonb(const char* json);
Param jsonb(const std::optional<std::string>& json);
Param timestamptz(Timestamp v);
Param timestamptz(const std::optional<Timestamp>& v);
Param bytea(std::span<const std::uint8_t> v);
Param text_array(const std::vector<std::string>& v);
Param bytea_array(const std::vector<std::vector<std::uint8_t>>& v);
Param uuid_array(const std::vector<Uuid>& v);
Param int8_array(const std::vector<std::int64_t>& v);
Param float4_array(const std::vector<float>& v);

// Timestamps as PostgreSQL writes them with DateStyle=ISO ("2026-03-01 08:15:30.5+00").
std::optional<Timestamp> parse_timestamp(std::string_view text);
// RFC 3339 in UTC with 0, 3 or 6 fraction digits ("2026-03-01T08:15:30.500Z"), as the JSON
// codec writes timestamps.
std::string format_timestamp(Timestamp t);

class Result;

// One row of a result; keeps the result alive.
class Row {
 public:
  Row(std::shared_ptr<pg_result> result, int index) : result_(std::move(result)), index_(index) {}

  int columns() const;
  std::string_view column_name(int c) const;
  // Index of a named column; throws a Decode error when there is none.
  int column(std::string_view name) const;
  bool is_null(int c) const;
  bool is_null(std::string_view name) const { return is_null(column(name)); }
  // The value's text as the server sent it ("" for NULL).
  std::string_view raw(int c) const;

  // Typed readers. Supported: std::string, bool, std::int16_t, std::int32_t,
  // std::int64_t, float, double, Uuid, Timestamp, std::vector<std::uint8_t> (bytea),
  // std::vector<std::string> (text[]), std::vector<Uuid>, std::vector<std::int64_t>,
  // and std::optional of each. A NULL read as a non-optional type is a Decode error.
  template <class T>
  T get(int c) const;
  template <class T>
  T get(std::string_view name) const {
    return get<T>(column(name));
  }

 private:
  std::shared_ptr<pg_result> result_;
  int index_;
};

#define ZARVO_PG_DECLARE_READER(T)                         \
  extern template T Row::get<T>(int) const;                \
  template <>                                              \
  std::optional<T> Row::get<std::optional<T>>(int c) const;
ZARVO_PG_DECLARE_READER(std::string)
ZARVO_PG_DECLARE_READER(bool)
ZARVO_PG_DECLARE_READER(std::int16_t)
ZARVO_PG_DECLARE_READER(std::int32_t)
ZARVO_PG_DECLARE_READER(std::int64_t)
ZARVO_PG_DECLARE_READER(double)
ZARVO_PG_DECLARE_READER(float)
ZARVO_PG_DECLARE_READER(Uuid)
ZARVO_PG_DECLARE_READER(Timestamp)
ZARVO_PG_DECLARE_READER(std::vector<std::uint8_t>)
ZARVO_PG_DECLARE_READER(std::vector<std::string>)
ZARVO_PG_DECLARE_READER(std::vector<Uuid>)
ZARVO_PG_DECLARE_READER(std::vector<std::int64_t>)
#undef ZARVO_PG_DECLARE_READER

class Result {
 public:
  Result() = default;
  explicit Result(std::shared_ptr<pg_result> result) : result_(std::move(result)) {}

  int size() const;
  bool empty() const { return size() == 0; }
  Row operator[](int i) const { return Row(result_, i); }
  // The only row; RowNotFound when there is none.
  Row one() const;
  std::optional<Row> maybe_one() const;
  // Rows changed by INSERT, UPDATE, DELETE (0 for other statements).
  std::int64_t rows_affected() const;

  class iterator {
   public:
    iterator(const Result* r, int i) : r_(r), i_(i) {}
    Row operator*() const { return (*r_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const Result* r_;
    int i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  std::shared_ptr<pg_result> result_;
};

// One statement of those run together in one round trip (Connection::exec_together).
struct Statement {
  std::string_view sql;
  std::span<const Param> params;
};

// A session with the server. A statement run outside a transaction block for the second
// time is prepared on the session and run by name from then on (parsed and planned once,
// up to kPreparedLimit statements a session); inside a transaction block every statement
// is sent whole, so a stale prepared statement can never fail a transaction.
class Connection {
 public:
  static constexpr std::size_t kPreparedLimit = 128;

  // Connects with a postgresql:// URL (or key=value conninfo). Throws Error.
  static std::unique_ptr<Connection> connect(const std::string& url);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result exec(std::string_view sql, std::span<const Param> params);
  Result exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    return exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // Runs independent statements in one round trip and answers their results in order. They
  // run as one implicit transaction, so they read one snapshot and, when one fails, none of
  // them has effect and its error is thrown. Inside a transaction block they run one by one.
  std::vector<Result> exec_together(std::span<const Statement> statements);
  // Runs a script of one or more statements as one batch (simple query protocol).
  void batch(std::string_view sql);
  // Sends a statement and returns without waiting for it: the server runs it while the
  // caller works, and receive() reads its result. A text sent again goes by the name it is
  // prepared under, as with exec(). Any other use of the connection reads and drops the
  // result first.
  void send(std::string_view sql, std::span<const Param> params = {});
  // The result of the statement send() sent (its error thrown). Throws std::logic_error
  // when nothing was sent.
  Result receive();
  // Whether receive() would answer without waiting: reads what the server sent of the result
  // so far, without waiting for more. True when nothing was sent, and when the session broke
  // (receive() then throws).
  bool arrived();
  // Sends a statement whose rows are then read one at a time with next_row(), as the server
  // sends them (libpq's single-row mode): a result of any size holds one row in memory. Until
  // next_row() answers none the session is busy with it; any other use reads and drops the
  // rest first, and a pool closes such a connection instead of handing it out again.
  void stream(std::string_view sql, std::span<const Param> params);
  // The next row of the streamed statement, or none once it has ended. Throws Error (the
  // statement has then ended).
  std::optional<Row> next_row();

  // Runs a "COPY ... TO STDOUT" statement and hands each buffer of its output to `chunk` as
  // libpq delivers them (with FORMAT binary: the header with the first, then a row each, the
  // trailer last). Throws Error for a failed statement or a lost connection.
  void copy_out(std::string_view sql, const std::function<void(std::string_view)>& chunk);
  // Waits up to `timeout` for a notice of a channel the session LISTENs on; answers how many
  // arrived (0 on time-out). Throws a Connection error when the session was lost.
  int wait_for_notices(std::chrono::milliseconds timeout);

  bool healthy() const;
  // Whether the session is inside a transaction block (or a failed one).
  bool in_transaction() const;
  std::chrono::steady_clock::time_point created() const { return created_; }
  pg_conn* native() const { return conn_; }
  // Statements prepared on this session.
  std::size_t prepared_count() const;

 private:
  struct Statements;
  explicit Connection(pg_conn* conn);
  // Sends a statement (by `name`, or whole when empty) and reads its results.
  Result run(const std::string& sql, const std::string& name, std::span<const Param> params);
  // exec_together's pipeline: prepared statements by name when `prepared` allows it.
  std::vector<Result> run_together(std::span<const Statement> statements, bool prepared);
  void start(const std::string& sql, const std::string& name, std::span<const Param> params);
  std::string statement_name(const std::string& sql, std::span<const Param> params);
  void forget_statement(const std::string& sql, std::span<const Param> params);
  Result collect();
  // Reads and drops the result of a statement send() sent and receive() never read.
  void settle();
  pg_conn* conn_;
  bool sent_ = false;
  bool streaming_ = false;  // a statement of stream() has rows left to read
  std::chrono::steady_clock::time_point created_;
  std::unique_ptr<Statements> statements_;
};

class Pool;

// Marks the current thread as running long work (a deferred request's work, an import, a
// connector run) for as long as it lives. A pool gives long work connections only within its
// share (Pool::Options::reserved_for_requests stay for short requests) and lets it wait for
// one without a time-out until `stop` fires; its transactions get no lock time-out.
class LongWork {
 public:
  explicit LongWork(std::stop_token stop = {});
  LongWork(const LongWork&) = delete;
  LongWork& operator=(const LongWork&) = delete;
  ~LongWork();
  static bool active();
  // The stop token of the innermost scope of this thread (none outside one).
  static std::stop_token stop_token();

 private:
  bool was_active_;
  std::stop_token previous_;
};

// A connection borrowed from a pool; returned when it goes out of scope.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  // Whether the lease counts within long work's share of its pool.
  bool long_work() const { return long_work_; }

 private:
  friend class Pool;
  friend class Transaction;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  std::thread::id holder_;  // the acquiring thread, when the pool checks nested acquires
  bool long_work_ = false;
};

// A transaction on one leased connection. Rolled back when dropped uncommitted.
class Transaction {
 public:
  explicit Transaction(Lease lease);
  // The moved-from transaction is left done: dropping it touches no connection.
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result exec(std::string_view sql, std::span<const Param> params) { return (*lease_).exec(sql, params); }
  Result exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    return (*lease_).exec(sql, params);
  }
  Connection& connection() { return *lease_; }
  void commit();
  void rollback();

  // Holds `key` until the transaction ends: in this process (platform::key_locks) and, through
  // a transaction-level advisory lock of the key's hash, in every other. Never waits: a key
  // someone else holds throws platform::KeyBusy, and the caller lets its connection go and
  // waits for the key off it (with_key_lock and the deferred answers do). Holding a key
  // again, or shared after exclusive, changes nothing.
  void hold_key(const std::string& key, KeyMode mode = KeyMode::Exclusive);
  bool holds_key(const std::string& key) const;
  // Makes the transaction end `held`, a key taken in this process whose advisory lock the
  // caller took in this transaction.
  void keep_key(KeyGuard held);
  // Runs `step` on the transaction's connection once it has committed (never after a rollback),
  // after its keys went, in the order the steps were given. A step must not throw: what fails
  // in it is its own to log.
  void after_commit(std::function<void(Connection&)> step);

  // Runs fn inside a savepoint; on an exception rolls back to it and rethrows.
  template <class Fn>
  auto savepoint(Fn&& fn) {
    std::string name = "sp_" + std::to_string(++savepoints_);
    exec("SAVEPOINT " + name);
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        exec("RELEASE SAVEPOINT " + name);
      } else {
        auto r = fn();
        exec("RELEASE SAVEPOINT " + name);
        return r;
      }
    } catch (...) {
      exec("ROLLBACK TO SAVEPOINT " + name);
      throw;
    }
  }

 private:
  // Ends the lease, then the keys: after COMMIT or ROLLBACK, when nothing else runs on it.
  void give_back();
  // Ends the transaction's hold of its keys (after COMMIT or ROLLBACK).
  void release_keys();

  Lease lease_;
  bool done_ = false;
  int savepoints_ = 0;
  std::vector<KeyGuard> keys_;  // in this process; the advisory locks end with the transaction
  std::vector<std::function<void(Connection&)>> after_commit_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Options {
    std::size_t max_connections = 5;
    std::size_t min_connections = 0;
    // A short request's wait for a connection; long work (LongWork) waits until it is stopped.
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    // Connections long work never takes, so /health and a one-row read always find one. Long
    // work gets at least one connection whatever this says.
    std::size_t reserved_for_requests = 2;
    // The lock_timeout of a short request's transactions: a row or table lock that long work
    // or another session holds is answered as busy after this, instead of holding the
    // connection while it waits. Zero for none.
    std::chrono::milliseconds request_lock_timeout = std::chrono::seconds(2);
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
    bool test_before_acquire = true;
    // A thread that holds a connection of the pool and asks it for another is a fault: under
    // load every holder waits for a connection that only holders can free. When set, such an
    // acquire throws std::logic_error at once. On in debug builds.
#ifdef NDEBUG
    bool check_nested_acquire = false;
#else
    bool check_nested_acquire = true;
#endif
  };

  // Opens the pool and one first connection, so a bad URL fails here.
  static std::shared_ptr<Pool> connect(std::string url, Options options);
  static std::shared_ptr<Pool> connect(std::string url) { return connect(std::move(url), Options{}); }
  ~Pool();

  Lease acquire();
  Transaction begin();
  Result exec(std::string_view sql, std::span<const Param> params);
  Result exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    return exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // Connection::exec_together on a connection of the pool.
  std::vector<Result> exec_together(std::span<const Statement> statements);
  // A connection of the pool with the statement streaming on it (Connection::stream); sent
  // once more on another connection when the first could not send it.
  Lease stream(std::string_view sql, std::span<const Param> params);

  const std::string& url() const { return url_; }
  const Options& options() const { return options_; }
  std::size_t size() const;
  std::size_t idle() const;
  // Closes idle connections and refuses further acquires.
  void close();
  // Holds the pool off its database: from now until resume(), acquires wait (their time-out
  // does not run meanwhile) and connections given back are closed. Closes the idle ones, then
  // waits up to `drain` for the leased ones to come back; true when none is left open.
  bool pause(std::chrono::milliseconds drain);
  void resume();

  // Connections long work may hold at once (max_connections less the reserve, at least 1).
  std::size_t long_work_share() const;
  // Connections long work holds now, and the most it held at once.
  std::size_t long_work_leased() const;
  std::size_t long_work_peak() const;
  // Short acquires that failed with PoolTimeout since the pool opened.
  std::uint64_t timeouts() const;

 private:
  friend class Lease;
  Pool(std::string url, Options options);
  void release(std::unique_ptr<Connection> conn, bool long_work);
  // Notes the most connections long work held at once.
  void note_long_peak();
  void note_holder(std::thread::id holder, bool holds);

  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  std::string url_;
  Options options_;
  // guards idle_, open_, holders_, closed_, paused_, long_leased_, long_peak_ and timeouts_
  mutable std::mutex mutex_;
  std::condition_variable_any available_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;  // connections in existence, idle or leased
  std::vector<std::thread::id> holders_;  // one entry per lease held, when checked
  bool closed_ = false;
  bool paused_ = false;
  std::size_t long_leased_ = 0;
  std::size_t long_peak_ = 0;
  std::uint64_t timeouts_ = 0;
};

// Runs `fn(tx)` in a transaction that holds `key` (Transaction::hold_key), waiting for the key
// without a connection: first in this process, queued on the key, then for the advisory lock
// of another process with a stop-aware back-off, each try on a fresh lease. A KeyBusy that
// `fn` meets for another key rolls back, waits for that key likewise and runs `fn` again, so
// `fn` keeps its effects inside `tx`. Commits and answers what `fn` returns. Throws an Error of
// kind Stopped when `stop` fires while it waits. A short request whose busy keys go to its caller
// (a handler: key_locks::BusyKeysToCaller outside LongWork) never waits: a busy key, its own or
// one `fn` met, throws KeyBusy once the connection went back, and the router runs the handler
// again off the slots when the key is free. Such a handler calls it before it commits anything
// of its own, or hands a later write elsewhere.
template <class Fn>
auto with_key_lock(Pool& pool, const std::string& key, std::stop_token stop, Fn&& fn);

// Waits, without a connection, until `busy.key()` could be taken: in this process until its
// holder lets go; for a key another process holds, a back-off of `attempt` steps. False when
// `stop` fired.
bool wait_out(const KeyBusy& busy, std::stop_token stop, int attempt);

namespace detail {
void run_with_key_lock(Pool& pool, const std::string& key, KeyMode mode, std::stop_token stop,
                       const std::function<void(Transaction&)>& fn);
}

template <class Fn>
auto with_key_lock(Pool& pool, const std::string& key, std::stop_token stop, Fn&& fn) {
  using R = decltype(fn(std::declval<Transaction&>()));
  if constexpr (std::is_void_v<R>) {
    detail::run_with_key_lock(pool, key, KeyMode::Exclusive, std::move(stop),
                              [&](Transaction& tx) { fn(tx); });
  } else {
    std::optional<R> out;
    detail::run_with_key_lock(pool, key, KeyMode::Exclusive, std::move(stop),
                              [&](Transaction& tx) { out.emplace(fn(tx)); });
    return std::move(*out);
  }
}

// Quotes an identifier for SQL ("name" with inner quotes doubled).
std::string quote_ident(std::string_view name);
// Percent-encodes a text for the user-info or path part of a URL.
std::string url_encode(std::string_view text);

}  // namespace platform::pg
