/*
 * Exercises the Postgres client layer against a running server: conversion of parameters and
 * results, error texts, transactions, pool leases, and the ways a connection runs statements (at
 * once, sent and received later, several together, streamed, copied out). Tests that depend on the
 * state of one session open their own connection from url(), and those about leasing build a small
 * pool, so that counts and backend pids can be foretold; the others go through the suite's pool().
 * What the client reports is compared with the server's own view where possible, by pid, by
 * pg_prepared_statements or by the rows left in a table. The PgHelpers tests need no database.
 */
#include "platform/pg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <thread>

#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
using platform::Uuid;

class PgLayer : public zarvo_test::DatabaseSuite {};

TEST_F(PgLayer, TypedParametersRoundTripThroughTheirColumnTypes) {
  auto id = Uuid::v4();
  // Holds a NUL, two bytes that are never valid UTF-8, and a backslash, which is the escape
  // character of bytea's text form.
  std::vector<std::uint8_t> blob = {0, 1, 0xfe, 0xff, '\\', 'x'};
  auto ts = *pg::parse_timestamp("2026-03-01T08:15:30.123456Z");
  auto row = pool()
                 .exec(
                     "SELECT $1::uuid, $2::text, $3::int8, $4::float8, $5::bool, $6::jsonb, $7::timestamptz, "
                     "$8::bytea, $9::text[], $10::uuid[], $11::text, $12::int8[]",
                     {pg::uuid(id), pg::text("héllo \"quoted\" \\ back"), pg::int8(-9007199254740993LL),
                      pg::float8(0.1), pg::boolean(true), pg::jsonb(R"({"b": 1, "a": [true, null]})"),
                      pg::timestamptz(ts), pg::bytea(blob), pg::text_array({"a", "b c", "d\"e", "NULL", ""}),
                      pg::uuid_array({id}), pg::text(std::optional<std::string>()), pg::int8_array({1, -2})})
                 .one();
  EXPECT_EQ(row.get<Uuid>(0), id);
  EXPECT_EQ(row.get<std::string>(1), "héllo \"quoted\" \\ back");
  // This is -(2^53 + 1), which no double can hold: a detour through floating point would come back
  // as -9007199254740992.
  EXPECT_EQ(row.get<std::int64_t>(2), -9007199254740993LL);
  EXPECT_DOUBLE_EQ(row.get<double>(3), 0.1);
  EXPECT_TRUE(row.get<bool>(4));
  // jsonb keeps its own key order and spacing, so "b", sent first, comes back after "a".
  EXPECT_EQ(row.get<std::string>(5), R"({"a": [true, null], "b": 1})");
  EXPECT_EQ(row.get<pg::Timestamp>(6), ts);
  EXPECT_EQ(row.get<std::vector<std::uint8_t>>(7), blob);
  // Each element tests the array quoting: the text "NULL" must not turn into a null element, and
  // the empty string must not vanish.
  EXPECT_EQ(row.get<std::vector<std::string>>(8), (std::vector<std::string>{"a", "b c", "d\"e", "NULL", ""}));
  EXPECT_EQ(row.get<std::vector<Uuid>>(9), std::vector<Uuid>{id});
  EXPECT_TRUE(row.is_null(10));
  EXPECT_EQ(row.get<std::optional<std::string>>(10), std::nullopt);
  EXPECT_EQ(row.get<std::vector<std::int64_t>>(11), (std::vector<std::int64_t>{1, -2}));
}

TEST_F(PgLayer, TypedNullResolvesInJsonbBuildObject) {
  // Untyped parameters could not be resolved here; typed NULLs can.
  auto row = pool()
                 .exec("SELECT jsonb_build_object('k', $1, 'n', $2)",
                       {pg::text("v"), pg::int8(std::optional<std::int64_t>())})
                 .one();
  // The parameter's type travels with it, so even a null number has one; the key "n" stays, with a
  // JSON null as its value.
  EXPECT_EQ(row.get<std::string>(0), R"({"k": "v", "n": null})");
}

TEST_F(PgLayer, JsonbTakesAnEscapedNulAsTheReplacementCharacter) {
  // jsonb refuses U+0000; the parameter writes U+FFFD in its place, and only a real escape
  // counts (an escaped backslash before "u0000" is text).
  struct Case {
    std::string sent;
    std::string stored;
  } cases[] = {
      {R"({"t": "a\u0000b"})", "{\"t\": \"a\uFFFDb\"}"},
      {R"(["\u0000", {"k\u0000": "\\u0000"}])", "[\"\uFFFD\", {\"k\uFFFD\": \"\\\\u0000\"}]"},
      {R"("\\\u0000")", "\"\\\\\uFFFD\""},
  };
  for (const auto& c : cases) {
    auto row = pool().exec("SELECT $1::jsonb::text", {pg::jsonb(c.sent)}).one();
    EXPECT_EQ(row.get<std::string>(0), c.stored) << c.sent;
  }
}

TEST_F(PgLayer, ErrorsCarryTheClientsDisplayTexts) {
  try {
    pool().exec("SELECT * FROM no_such_table");
    FAIL();
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.kind(), pg::Error::Kind::Database);
    EXPECT_EQ(std::string(e.what()),
              "error returned from database: relation \"no_such_table\" does not exist");
    EXPECT_EQ(e.sqlstate(), "42P01");
  }
  // An empty result is no error by itself; one() is what turns it into an exception.
  try {
    pool().exec("SELECT 1 WHERE false").one();
    FAIL();
  } catch (const pg::Error& e) {
    EXPECT_EQ(std::string(e.what()), "no rows returned by a query that expected to return at least one row");
  }
  // A NULL needs an optional to be read into, and an unknown column name throws as well instead of
  // giving an empty value.
  auto row = pool().exec("SELECT NULL::text AS t").one();
  EXPECT_THROW(row.get<std::string>("t"), pg::Error);
  EXPECT_THROW(row.get<std::string>("missing"), pg::Error);
}

TEST_F(PgLayer, SessionsRunInUtcWithIsoDates) {
  auto row = pool()
                 .exec(
                     "SELECT current_setting('TimeZone'), current_setting('DateStyle'), "
                     "'2026-01-02 03:04:05+02'::timestamptz::text")
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "UTC");
  // DateStyle also reports a field order after the comma, which depends on the server's settings,
  // so just the start is compared.
  EXPECT_THAT(row.get<std::string>(1), ::testing::StartsWith("ISO"));
  // 03:04:05 at +02 is 01:04:05 in UTC.
  EXPECT_EQ(row.get<std::string>(2), "2026-01-02 01:04:05+00");
}

TEST_F(PgLayer, TransactionRollsBackWhenDroppedAndSavepointUndoesItsPart) {
  pool().exec("CREATE TABLE tx_probe (n INT)");
  {
    auto tx = pool().begin();
    tx.exec("INSERT INTO tx_probe VALUES (1)");
  }
  {
    auto tx = pool().begin();
    tx.exec("INSERT INTO tx_probe VALUES (2)");
    // An error puts a Postgres transaction into a failed state until it rolls back, at least to a
    // savepoint. savepoint() does that and passes the error on, so row 3 is gone while row 2 can
    // still be committed.
    EXPECT_THROW(tx.savepoint([&] {
      tx.exec("INSERT INTO tx_probe VALUES (3)");
      tx.exec("SELECT no_such_function()");
    }),
                 pg::Error);
    tx.commit();
  }
  auto rows = pool().exec("SELECT n FROM tx_probe ORDER BY n");
  // Row 1 went with its dropped transaction and row 3 with the savepoint, which leaves row 2.
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].get<std::int32_t>(0), 2);
}

TEST_F(PgLayer, MovedTransactionCarriesOnAndItsSourceTouchesNothing) {
  pool().exec("CREATE TABLE tx_moved (n INT)");
  {
    auto source = pool().begin();
    source.exec("INSERT INTO tx_moved VALUES (1)");
    pg::Transaction moved(std::move(source));
    moved.exec("INSERT INTO tx_moved VALUES (2)");
    moved.commit();
  }  // the moved-from transaction is dropped here and must not roll back anything
  {
    auto source = pool().begin();
    source.exec("INSERT INTO tx_moved VALUES (3)");
    // The optional lets the moved-to transaction end while `source` is still in scope, so the
    // rollback has to come from the new owner.
    std::optional<pg::Transaction> holder;
    holder.emplace(std::move(source));
    holder.reset();  // dropped uncommitted: rolled back through the moved-to transaction
  }
  auto rows = pool().exec("SELECT n FROM tx_moved ORDER BY n");
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].get<std::int32_t>(0), 1);
  EXPECT_EQ(rows[1].get<std::int32_t>(0), 2);
}

TEST_F(PgLayer, TextWithANulByteIsRefusedBeforeItIsCut) {
  pool().exec("CREATE TABLE nul_probe (t TEXT, j JSONB)");
  // The length is given because construction from the bare literal would stop at the NUL and leave
  // "abc".
  const std::string value("abc\0def", 7);
  try {
    pool().exec("INSERT INTO nul_probe (t) VALUES ($1)", {pg::text(value)});
    FAIL() << "a value with a NUL byte was sent";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.kind(), pg::Error::Kind::InvalidParameter);
    EXPECT_THAT(e.what(), testing::HasSubstr("$1"));
    EXPECT_THAT(e.what(), testing::HasSubstr("abc"));
    EXPECT_THAT(e.what(), testing::HasSubstr("def"));
  }
  // Inside a JSON text too; the second parameter is named.
  EXPECT_THROW(pool().exec("INSERT INTO nul_probe (t, j) VALUES ($1, $2)",
                           {pg::text("ok"), pg::jsonb(std::string("\"a\0b\"", 5))}),
               pg::Error);
  // A long value is named by its start only.
  const std::string long_value = std::string(500, 'x') + '\0';
  try {
    pool().exec("INSERT INTO nul_probe (t) VALUES ($1)", {pg::text(long_value)});
    FAIL();
  } catch (const pg::Error& e) {
    EXPECT_LT(std::string(e.what()).size(), 200u);
  }
  // Binary parameters carry NUL bytes as data.
  const std::uint8_t bytes[] = {'a', 0, 'b'};
  EXPECT_EQ(pool().exec("SELECT length($1)", {pg::bytea(bytes)}).one().get<std::int64_t>(0), 3);
  // The refused inserts left no row behind, not even one with a shortened text.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM nul_probe").one().get<std::int64_t>(0), 0);
}

TEST_F(PgLayer, PoolWaitsForAFreeConnectionAndTimesOut) {
  pg::Pool::Options options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(200);
  options.check_nested_acquire = false;  // the wait below is asked for on purpose
  auto small = pg::Pool::connect(url(), options);
  {
    auto held = small->acquire();
    // The single connection is leased by this same thread, so nothing can free it and the wait
    // must run its full 200ms.
    try {
      small->acquire();
      FAIL();
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.kind(), pg::Error::Kind::PoolTimeout);
      EXPECT_EQ(std::string(e.what()), "pool timed out while waiting for an open connection");
    }
  }
  // Released: the next acquire succeeds, and a waiter is woken by a release.
  auto lease = small->acquire();
  // The lease moves into the thread, which gives it back after about 50ms, well within the 200ms
  // that the acquire below may wait.
  std::thread releaser([l = std::move(lease)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Moving the capture into a local ends the lease when the body returns, rather than whenever
    // the thread's copy of the lambda is destroyed.
    auto drop = std::move(l);
  });
  EXPECT_NO_THROW(small->acquire());
  releaser.join();
  EXPECT_EQ(small->size(), 1u);
}

TEST_F(PgLayer, NestedAcquireOnOneThreadIsCaughtWhenChecked) {
  pg::Pool::Options options;
  options.max_connections = 3;
  options.check_nested_acquire = true;
  auto pool = pg::Pool::connect(url(), options);
  {
    auto tx = pool->begin();
    // Two of the three places are free, so the error comes from the thread already holding a
    // connection and not from a full pool.
    EXPECT_THROW(pool->exec("SELECT 1"), std::logic_error);
    // Another thread may take a connection while this one holds its own.
    std::thread other([&] { EXPECT_NO_THROW(pool->exec("SELECT 1")); });
    other.join();
    tx.commit();
  }
  // Released (also when moved to and dropped on another thread), the thread may acquire again.
  auto lease = pool->acquire();
  // The lease ends on a thread other than the one that took it, yet it is the taking thread that
  // must count as free again, or the exec below would throw.
  std::thread dropper([l = std::move(lease)]() mutable { auto drop = std::move(l); });
  dropper.join();
  EXPECT_NO_THROW(pool->exec("SELECT 1"));
  EXPECT_NO_THROW(pool->begin().commit());
}

TEST_F(PgLayer, ConnectionLeftInsideATransactionIsNotReused) {
  pg::Pool::Options options;
  options.max_connections = 1;
  auto small = pg::Pool::connect(url(), options);
  std::string first_pid;
  {
    auto lease = small->acquire();
    first_pid = lease->exec("SELECT pg_backend_pid()::text").one().get<std::string>(0);
    // Left open on purpose. Handing this session on would put the next holder's statements inside
    // a transaction it never began, so with a single place a new pid shows that the session was
    // replaced.
    lease->exec("BEGIN");
  }
  auto lease = small->acquire();
  EXPECT_NE(lease->exec("SELECT pg_backend_pid()::text").one().get<std::string>(0), first_pid);
  EXPECT_FALSE(lease->in_transaction());
}

// pg_prepared_statements lists just the asking session's statements, so the count must be taken on
// the connection under test.
int prepared_on_server(pg::Connection& conn) {
  return conn.exec("SELECT count(*)::int4 FROM pg_prepared_statements").one().get<std::int32_t>(0);
}

// Statements run again are prepared, and stay true to the tables they read whatever
// changes under them: run at once, or sent and their results read later.
TEST_F(PgLayer, RepeatedStatementsArePreparedAndFollowTheirTables) {
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "send and receive" : "exec");
    auto conn = pg::Connection::connect(url());
    const std::string table = "prep_" + Uuid::v4().str().substr(0, 8);
    conn->exec("CREATE TABLE " + table + " (a int4)");
    conn->exec("INSERT INTO " + table + " VALUES (1), (2), (3)");
    const std::string select = "SELECT * FROM " + table + " WHERE a >= $1 ORDER BY a";
    // Both ways of running share the same expectations: exec() in the first round, send() followed
    // by receive() in the second.
    auto run = [&] {
      if (!sent) return conn->exec(select, {pg::int4(2)});
      conn->send(select, std::vector{pg::int4(2)});
      return conn->receive();
    };

    EXPECT_EQ(run().size(), 2);
    // Taken after the first run: the second must add exactly one prepared statement, and the third
    // must reuse it.
    const std::size_t before = conn->prepared_count();
    EXPECT_EQ(run().size(), 2);
    EXPECT_EQ(conn->prepared_count(), before + 1);
    EXPECT_EQ(run().size(), 2);
    EXPECT_EQ(conn->prepared_count(), before + 1);

    // A column added: the prepared statement's result would change, so it is sent again whole.
    conn->exec("ALTER TABLE " + table + " ADD COLUMN b text DEFAULT 'x'");
    auto widened = run();
    ASSERT_EQ(widened.size(), 2);
    ASSERT_EQ(widened[0].columns(), 2);
    EXPECT_EQ(widened[0].get<std::string>("b"), "x");
    EXPECT_EQ(run()[1].get<std::int32_t>("a"), 3);

    // Inside a transaction the stale statement cannot fail it: statements go whole there.
    conn->exec("ALTER TABLE " + table + " ADD COLUMN c int4 DEFAULT 7");
    // A failure in here would abort the block, and the server would refuse everything up to the
    // ROLLBACK, so sending the statement again, as outside a transaction, could not help.
    conn->exec("BEGIN");
    EXPECT_EQ(run()[0].get<std::int32_t>("c"), 7);
    const std::size_t outside = conn->prepared_count();
    // Three runs of a new text would be enough to prepare it elsewhere; inside the block the count
    // must not move.
    for (int i = 0; i < 3; ++i) conn->exec("SELECT $1::int4 + 100", {pg::int4(i)});
    EXPECT_EQ(conn->prepared_count(), outside);
    conn->exec("COMMIT");
    EXPECT_EQ(run()[0].get<std::int32_t>("c"), 7);

    // The session's statements dropped behind its back, the table made anew.
    conn->exec("DEALLOCATE ALL");
    // The client still counts on a statement that the server has forgotten, and has to recover
    // without the caller noticing.
    EXPECT_EQ(run().size(), 2);
    conn->exec("DROP TABLE " + table);
    conn->exec("CREATE TABLE " + table + " (a int4, d text)");
    conn->exec("INSERT INTO " + table + " VALUES (5, 'new')");
    auto remade = run();
    ASSERT_EQ(remade.size(), 1);
    EXPECT_EQ(remade[0].get<std::string>("d"), "new");
    run();
    // DEALLOCATE ALL emptied the server's list without telling the client, so equal counts show
    // that no stale entry is left on the client's side.
    EXPECT_EQ(prepared_on_server(*conn), static_cast<int>(conn->prepared_count()));

    // One text with other parameter types is another statement.
    for (int i = 0; i < 2; ++i) {
      // Run alternately and twice, so that a prepared statement found by its text alone would be
      // given a parameter of the wrong type.
      EXPECT_EQ(conn->exec("SELECT $1 || ''", {pg::text("5")}).one().get<std::string>(0), "5");
      EXPECT_EQ(conn->exec("SELECT $1 || ''", {pg::int8(6)}).one().get<std::string>(0), "6");
    }
    conn->exec("DROP TABLE " + table);
  }
}

TEST_F(PgLayer, AStatementTheServerRefusesFailsAlikeEveryTime) {
  auto conn = pg::Connection::connect(url());
  // Repeated because a text that is run again becomes a candidate for preparing; a refusal on that
  // path must carry the same SQLSTATE as the first one.
  for (int i = 0; i < 3; ++i) {
    try {
      conn->exec("SELEC $1::int4", {pg::int4(1)});
      ADD_FAILURE() << "accepted";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), "42601");
    }
    try {
      conn->exec("SELECT * FROM no_such_table_here");
      ADD_FAILURE() << "accepted";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), "42P01");
    }
  }
  EXPECT_EQ(conn->exec("SELECT 1").one().get<std::int32_t>(0), 1);
}

TEST_F(PgLayer, PreparedStatementsStayWithinTheirLimit) {
  auto conn = pg::Connection::connect(url());
  // Twenty texts more than the limit, so prepared statements have to make room for others as the
  // rounds go on.
  const int n = static_cast<int>(pg::Connection::kPreparedLimit) + 20;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < n; ++i) {
      auto row = conn->exec(fmt::format("SELECT $1::int4 + {}", i), {pg::int4(round)}).one();
      // The sum ties the answer to its own text: round 2 with i = 5 must give 7, and a mixed-up
      // statement would give another number.
      ASSERT_EQ(row.get<std::int32_t>(0), round + i);
    }
  }
  EXPECT_EQ(conn->prepared_count(), pg::Connection::kPreparedLimit);
  // The server must agree: entries forgotten by the client alone would stay in the session and
  // pile up.
  EXPECT_EQ(prepared_on_server(*conn), static_cast<int>(pg::Connection::kPreparedLimit));
}

// Statements run together come back in order, are prepared on the way once they run again,
// stay true to their tables, and fail together.
TEST_F(PgLayer, StatementsRunTogetherAnswerInOrderAndFailAsOne) {
  auto conn = pg::Connection::connect(url());
  const std::string table = "together_" + Uuid::v4().str().substr(0, 8);
  conn->exec("CREATE TABLE " + table + " (a int4 UNIQUE)");
  conn->exec("INSERT INTO " + table + " VALUES (1), (2), (3)");
  const std::string select = "SELECT * FROM " + table + " WHERE a >= $1 ORDER BY a";
  const std::string count = "SELECT count(*) FROM " + table;
  const pg::Param two[] = {pg::int4(2)};
  const pg::Statement reads[] = {{select, two}, {count, {}}, {"SELECT $1::int4 * 10", two}};
  auto run = [&] { return conn->exec_together(reads); };

  const std::size_t before = conn->prepared_count();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto results = run();
    ASSERT_EQ(results.size(), 3u);
    ASSERT_EQ(results[0].size(), 2);
    EXPECT_EQ(results[0][1].get<std::int32_t>("a"), 3);
    EXPECT_EQ(results[1].one().get<std::int64_t>(0), 3);
    // The parameter 2 times 10; each result is checked at the index of its statement in the array.
    EXPECT_EQ(results[2].one().get<std::int32_t>(0), 20);
    // The first run only notes the texts; the second prepares them on its way.
    EXPECT_EQ(conn->prepared_count(), before + (round == 0 ? 0 : 3));
  }
  EXPECT_EQ(prepared_on_server(*conn), static_cast<int>(conn->prepared_count()));

  // A column added under a prepared statement: it runs whole and reads the new column.
  conn->exec("ALTER TABLE " + table + " ADD COLUMN b text DEFAULT 'x'");
  auto widened = run();
  ASSERT_EQ(widened[0].size(), 2);
  EXPECT_EQ(widened[0][0].get<std::string>("b"), "x");
  EXPECT_EQ(run()[0][0].get<std::string>("b"), "x");

  // One failing statement undoes the others and is the error; the session goes on.
  const pg::Param five[] = {pg::int4(5)};
  const pg::Param one[] = {pg::int4(1)};
  const std::string insert = "INSERT INTO " + table + " (a) VALUES ($1)";
  // 5 is new and would be stored, then 1 breaks the UNIQUE column. The good insert comes first so
  // that there is something to undo.
  const pg::Statement writes[] = {{insert, five}, {insert, one}};
  try {
    conn->exec_together(writes);
    ADD_FAILURE() << "a duplicate was stored";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "23505") << e.what();
  }
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(conn->exec(count).one().get<std::int64_t>(0), 3) << "the first insert was undone";
  const pg::Statement broken[] = {{count, {}}, {"SELEC 1", {}}};
  // Repeated for the same reason as single refused statements: later rounds may take the preparing
  // path, and they must fail too and leave the session usable.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(conn->exec_together(broken), pg::Error);
  EXPECT_EQ(run()[1].one().get<std::int64_t>(0), 3);

  // Inside a transaction block they join it one by one.
  conn->exec("BEGIN");
  const pg::Param six_value[] = {pg::int4(6)};
  const pg::Statement insert_six[] = {{insert, six_value}, {count, {}}};
  // Three rows plus the new 6 make 4: the second statement sees what the first one wrote.
  EXPECT_EQ(conn->exec_together(insert_six)[1].one().get<std::int64_t>(0), 4);
  conn->exec("ROLLBACK");
  // Back to 3, so the batch belonged to the open block and did not commit by itself.
  EXPECT_EQ(conn->exec(count).one().get<std::int64_t>(0), 3);
  conn->exec("DROP TABLE " + table);
}

// A streamed statement's rows come one at a time; a failure part-way is thrown, another use of
// the session first drops what is left, and a pool closes a connection given back mid-statement.
TEST_F(PgLayer, StreamedRowsComeOneAtATimeAndASessionLeftMidStatementIsNotReused) {
  auto conn = pg::Connection::connect(url());
  auto read_all = [&] {
    std::vector<std::int32_t> values;
    while (auto row = conn->next_row()) values.push_back(row->get<std::int32_t>(0));
    return values;
  };
  const pg::Param three[] = {pg::int4(3)};
  conn->stream("SELECT i FROM generate_series(1, $1::int4) AS i ORDER BY i", three);
  EXPECT_EQ(read_all(), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_FALSE(conn->next_row()) << "the end stays the end";
  conn->stream("SELECT 1 WHERE false", {});
  EXPECT_EQ(read_all(), std::vector<std::int32_t>{});

  // Rows before a failure arrive; the failure is the statement's end.
  conn->stream("SELECT 10 / (3 - i) FROM generate_series(1, 5) AS i", {});
  // For i = 1 the division is 10 / 2 = 5, for i = 2 it is 10 / 1 = 10, and i = 3 divides by zero.
  EXPECT_EQ(conn->next_row()->get<std::int32_t>(0), 5);
  EXPECT_EQ(conn->next_row()->get<std::int32_t>(0), 10);
  try {
    conn->next_row();
    ADD_FAILURE() << "the division by zero was not reported";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "22012") << e.what();
  }
  EXPECT_FALSE(conn->next_row());

  // Another statement mid-stream reads and drops the rest first.
  conn->stream("SELECT i FROM generate_series(1, 100000) AS i", {});
  EXPECT_TRUE(conn->next_row());
  EXPECT_EQ(conn->exec("SELECT 7").one().get<std::int32_t>(0), 7);
  // The stream ended with the other statement; its remaining rows must not turn up here, nor the 7
  // that exec() already returned.
  EXPECT_FALSE(conn->next_row());
  EXPECT_FALSE(conn->in_transaction());

  // A pool does not hand out a connection given back mid-statement.
  pg::Pool::Options options;
  options.max_connections = 1;
  auto pool = pg::Pool::connect(url(), options);
  std::int32_t streamed_on = 0;
  {
    auto lease = pool->stream("SELECT pg_backend_pid() FROM generate_series(1, 100000)", {});
    streamed_on = lease->next_row()->get<std::int32_t>(0);
  }
  // The lease ended after one row of 100000, so the pool closed the session and holds none until
  // the next statement opens another.
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_NE(pool->exec("SELECT pg_backend_pid()").one().get<std::int32_t>(0), streamed_on);
  {
    auto lease = pool->stream("SELECT 1", {});
    EXPECT_TRUE(lease->next_row());
    // Having the only row is not yet the end: this second call reads the end of the statement,
    // which makes the session reusable.
    EXPECT_FALSE(lease->next_row());
  }
  EXPECT_EQ(pool->idle(), 1u) << "a statement read to its end leaves its session reusable";
}

TEST_F(PgLayer, ASentStatementIsReceivedLaterOrDroppedByTheNextUse) {
  auto conn = pg::Connection::connect(url());
  // Receiving with nothing sent is a mistake of the caller, hence a logic_error and not a
  // pg::Error; the same holds below once the result has been taken.
  EXPECT_THROW(conn->receive(), std::logic_error);
  conn->send("SELECT g FROM generate_series(1, $1::int4) AS g", std::vector{pg::int4(3)});
  auto rows = conn->receive();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[2].get<std::int32_t>(0), 3);
  EXPECT_THROW(conn->receive(), std::logic_error);

  // A failure is the receiver's; the session goes on.
  conn->send("SELECT 1 / 0");
  try {
    conn->receive();
    ADD_FAILURE() << "no error";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "22012");
  }

  // Not received: the next statement drops the result and runs.
  conn->send("SELECT 'dropped'");
  EXPECT_EQ(conn->exec("SELECT 'next'").one().get<std::string>(0), "next");

  // A transaction dropped with a statement in flight rolls back, and its connection is reused.
  pg::Pool::Options options;
  options.max_connections = 1;
  auto small = pg::Pool::connect(url(), options);
  const std::string table = "sent_" + Uuid::v4().str().substr(0, 8);
  small->exec("CREATE TABLE " + table + " (a int4)");
  std::string pid;
  {
    auto tx = small->begin();
    pid = tx.exec("SELECT pg_backend_pid()::text").one().get<std::string>(0);
    tx.exec("INSERT INTO " + table + " VALUES (1)");
    // The sleep keeps the statement running when the transaction is dropped, so its result has to
    // be dealt with before the rollback can go out.
    tx.connection().send("SELECT pg_sleep(0.05)");
  }
  EXPECT_EQ(small->idle(), 1u);
  // The same pid shows that the session was kept, and the count of 0 below that its insert was
  // rolled back.
  EXPECT_EQ(small->exec("SELECT pg_backend_pid()::text").one().get<std::string>(0), pid);
  EXPECT_EQ(small->exec("SELECT count(*)::int4 FROM " + table).one().get<std::int32_t>(0), 0);
  small->exec("DROP TABLE " + table);
}

TEST(PgHelpers, TimestampsParseAndFormat) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Output is in UTC with no fraction, three digits or six: .5 becomes .500 and .1234 becomes
  // .123400. Digits past the microsecond are cut, so .123456789 gives .123456. Offsets are
  // subtracted: 02:45:30 at -05:30 is 08:15:30. Impossible dates, a missing time and trailing text
  // give no value.
  const std::vector<Case> cases = {
      {"2026-03-01 08:15:30+00", "2026-03-01T08:15:30Z"},
      {"2026-03-01 08:15:30.5+00", "2026-03-01T08:15:30.500Z"},
      {"2026-03-01 08:15:30.1234+00", "2026-03-01T08:15:30.123400Z"},
      {"2026-03-01T08:15:30.123456789Z", "2026-03-01T08:15:30.123456Z"},
      {"2026-03-01 10:15:30+02:00", "2026-03-01T08:15:30Z"},
      {"2026-03-01 02:45:30-05:30", "2026-03-01T08:15:30Z"},
      {"2026-02-30 08:15:30+00", std::nullopt},
      {"2026-03-01", std::nullopt},
      {"2026-03-01 08:15:30 junk", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = pg::parse_timestamp(c.in);
    if (!c.out) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(pg::format_timestamp(*t), *c.out) << c.in;
  }
}

TEST(PgHelpers, QuotingAndUrlEncoding) {
  EXPECT_EQ(pg::quote_ident("zarvo"), "\"zarvo\"");
  // A quote inside the name is doubled, otherwise it would end the identifier early.
  EXPECT_EQ(pg::quote_ident("a\"b"), "\"a\"\"b\"");
  // Unencoded, "@", ":" and "/" would be read as separators of a connection URL; "%" must be
  // encoded as well, or decoding would take it for the start of an escape.
  EXPECT_EQ(pg::url_encode("p@ss:w/rd%"), "p%40ss%3Aw%2Frd%25");
  EXPECT_EQ(pg::url_encode("vexa_hostdb"), "vexa_hostdb");
}

}  // namespace

namespace {

TEST_F(PgLayer, CopyOutHandsOverEveryBufferAndAFailedCopyLeavesTheSessionUsable) {
  auto conn = pg::Connection::connect(url());
  std::string text;
  // The pieces are joined before comparing, so the test does not depend on how the output is split
  // into buffers.
  conn->copy_out("COPY (SELECT g FROM generate_series(1, 3) g) TO STDOUT",
                 [&](std::string_view b) { text += b; });
  EXPECT_EQ(text, "1\n2\n3\n");
  EXPECT_THROW(conn->copy_out("COPY (SELECT 1 / 0) TO STDOUT", [](std::string_view) {}), pg::Error);
  // A callback that throws ends the copy with its exception; the rest is read and dropped.
  int calls = 0;
  EXPECT_THROW(conn->copy_out("COPY (SELECT g FROM generate_series(1, 50) g) TO STDOUT",
                              [&](std::string_view) {
                                ++calls;
                                throw std::runtime_error("stop");
                              }),
               std::runtime_error);
  // Of the 50 rows one reached the callback: after it has thrown it is not called again.
  EXPECT_EQ(calls, 1);
  // Works only if both failed copies were read to their end, since a session still in copy mode
  // cannot take a new statement.
  EXPECT_EQ(conn->exec("SELECT 7").one().get<std::int32_t>(0), 7);
}

TEST_F(PgLayer, NoticesAreCountedAndALostSessionIsReported) {
  auto listener = pg::Connection::connect(url());
  listener->exec("LISTEN pg_layer_test");
  // Nothing was notified yet, so the wait runs out and returns 0 instead of throwing.
  EXPECT_EQ(listener->wait_for_notices(std::chrono::milliseconds(50)), 0);
  pool().exec("SELECT pg_notify('pg_layer_test', 'a')");
  EXPECT_EQ(listener->wait_for_notices(std::chrono::seconds(5)), 1);
  // The view keeps a session's last statement even when it is idle, so the listener is found by
  // its LISTEN, provided it has run nothing since.
  pool().exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = 'LISTEN pg_layer_test'");
  EXPECT_THROW(
      {
        for (int i = 0; i < 50; ++i) listener->wait_for_notices(std::chrono::milliseconds(100));
      },
      pg::Error);
}

}  // namespace
