// The entity row list is written to the socket as its rows stream from the database: read whole it
// is the text of the rows encoded one by one, a reader that leaves part-way ends the list's
// statement and holds no database connection, and readers that stall hold no handler slot.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/entities/api/entity_api_support.hpp"
#include "platform/json.hpp"
#include "services/rows/entity_row_service.hpp"
#include "support/http_client.hpp"

namespace zarvo_entity_api_test {
namespace {

namespace rows = zarvo_backend::services::entity_row_service;
using namespace std::chrono_literals;

constexpr const char* kListFields = R"([{"name":"title","field_type":"text","required":false},)"
                                    R"({"name":"price","field_type":"number","required":false}])";

class RowListStream : public EntityApiSuite {
 protected:
  // The list as the rows read into records and encoded one by one would give it.
  std::string encoded_one_by_one(const Uuid& type) const {
    std::string out = "{\"data\":[";
    bool first = true;
    for (const auto& row : rows::list_entity_rows(pool(), caller_, type)) {
      if (!first) out += ',';
      first = false;
      out += platform::json::to_string(row);
    }
    return out + "]}";
  }

  // `n` rows of the native type, each a second older than the one before, with titles of
  // `width` characters and more that need escapes in JSON; every seventh has no title.
  void fill_native(const Uuid& type, int n, int width) const {
    pool().exec("INSERT INTO " + pg::quote_ident(*table_of(type)) +
                    " (user_id, title, price, created_at) SELECT $1, CASE WHEN i % 7 = 0 THEN NULL ELSE"
                    " i || repeat('t', $3) || E' \"q\" \\\\ \\n\\t \u00e9' || chr(1) END, i * 1.5,"
                    " now() - i * interval '1 second' FROM generate_series(1, $2) AS i",
                {pg::uuid(caller_), pg::int4(n), pg::int4(width)});
  }

  // A socket that sent the list's request (the last on it), then reads nothing until asked.
  int open_list(const Uuid& type) const {
    const int fd = zarvo_test::connect_loopback(port(), 60s);
    EXPECT_GE(fd, 0);
    const std::string request = "GET /api/orchestration/entity-types/" + type.str() +
                                "/rows HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
  }

  // What arrives on `fd` until the peer closes (or the guard's time-out).
  static std::string read_to_end(int fd) {
    std::string received;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      received.append(buf, static_cast<std::size_t>(n));
    return received;
  }

  // The body of a whole chunked answer; none when it is cut short.
  static std::optional<std::string> chunked_body(const std::string& answer) {
    std::size_t at = answer.find("\r\n\r\n");
    if (at == std::string::npos) return std::nullopt;
    at += 4;
    std::string body;
    for (;;) {
      const std::size_t line_end = answer.find("\r\n", at);
      if (line_end == std::string::npos) return std::nullopt;
      const std::size_t size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
      at = line_end + 2;
      if (size == 0) return answer.compare(at, 2, "\r\n") == 0 ? std::optional(body) : std::nullopt;
      if (answer.size() < at + size + 2) return std::nullopt;
      body.append(answer, at, size);
      at += size + 2;
    }
  }

  std::uint16_t port() const {
    const std::string base = backend_->url("/");
    const auto colon = base.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(base.substr(colon + 1)));
  }

  // Other sessions of the database still running a statement or inside a transaction.
  static std::int64_t busy_sessions() {
    return pool()
        .exec(
            "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
            "pg_backend_pid() AND backend_type = 'client backend' AND state <> 'idle'")
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(RowListStream, AListReadWholeEqualsTheRowsEncodedOneByOne) {
  struct Case {
    const char* name;
    bool native;
    int rows;  // a flush of text holds about a thousand rows
  };
  const Case cases[] = {{"native, several pieces and a partial one", true, 2345},
                        {"native, exactly one piece", true, 1000},
                        {"native, empty", true, 0},
                        {"shared, one piece and one row", false, 1001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid type;
    if (c.native) {
      type = create_type(std::string("List ") + std::to_string(c.rows), kListFields);
      fill_native(type, c.rows, 40);
    } else {
      type = create_shared_type(caller_, kListFields);
      pool().exec(
          "INSERT INTO custom_entity_rows (entity_type_id, user_id, data, created_at) SELECT $1, $2,"
          " jsonb_build_object('title', 'shared ' || i, 'price', i), now() - i * interval '1 second'"
          " FROM generate_series(1, $3) AS i",
          {pg::uuid(type), pg::uuid(caller_), pg::int4(c.rows)});
    }
    const std::string expected = encoded_one_by_one(type);
    // Twice: the first read fills the type's cached entry, the second is served through it.
    for (int round = 0; round < 2; ++round) {
      auto answer = call("GET", "/api/orchestration/entity-types/" + type.str() + "/rows");
      ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
      EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
      EXPECT_EQ(answer.header("content-type"), "application/json");
      EXPECT_EQ(answer.body.size(), expected.size());
      EXPECT_TRUE(answer.body == expected) << "round " << round;
      EXPECT_EQ(json(answer).at("data").as_array().size(), static_cast<std::size_t>(c.rows));
    }
    EXPECT_EQ(rows::list_entity_rows_json(pool(), caller_, type), expected);
  }
  // A type that is not the caller's still fails before anything is written.
  auto foreign = call("GET", "/api/orchestration/entity-types/" +
                                 create_shared_type(new_user(), kListFields).str() + "/rows");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(busy_sessions(), 0);
}

// The page after the current one is read ahead only on a connection the pool has idle; with
// none idle it is read when it is needed. Pages of about 1.5 MB of text end in pieces of their
// own, so a page begins while every connection the pool holds is leased (the page is then read
// on one it opens). Read either way, the list is whole and equal to its rows encoded one by one.
TEST_F(RowListStream, AListReadWithNoConnectionIdleIsWholeAndTheSame) {
  const auto type = create_type("Busy pool", kListFields);
  fill_native(type, 7000, 700);  // four pages
  const std::string expected = encoded_one_by_one(type);
  for (const bool leased_out : {true, false}) {
    SCOPED_TRACE(leased_out ? "every idle connection leased before each piece" : "connections idle");
    pg::Pool::Options options;
    options.max_connections = 16;          // room for a connection of its own for every page
    options.check_nested_acquire = false;  // this thread holds the leases and reads the list
    auto small = pg::Pool::connect(pool().url(), options);
    auto list = rows::open_entity_row_list(*small, caller_, type);
    std::vector<pg::Lease> held;
    std::string text;
    int pieces = 0;
    for (bool more = true; more; ++pieces) {
      while (leased_out && small->idle() > 0) held.push_back(small->acquire());
      if (leased_out) EXPECT_EQ(small->idle(), 0u);
      more = list->next_piece(text);
      EXPECT_EQ(small->idle(), small->size() - held.size()) << "a lease outlived its piece";
    }
    EXPECT_GE(pieces, 4);
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected);
  }
}

// A list's pages after the first run one text, prepared on a session that ran it before; a
// column added to the table while a list is read changes what that text returns, and the pages
// after it are still read, whole.
TEST_F(RowListStream, AColumnAddedWhileAListIsReadLeavesItWhole) {
  const auto type = create_type("Widened", kListFields);
  fill_native(type, 7000, 700);  // four pages
  const std::string expected = encoded_one_by_one(type);
  pg::Pool::Options options;
  options.max_connections = 1;  // every page on the one session, which has prepared their text
  auto one = pg::Pool::connect(pool().url(), options);
  const auto read_whole = [&](const std::function<void()>& after_first_piece) {
    auto list = rows::open_entity_row_list(*one, caller_, type);
    std::string text;
    for (bool more = true, first = true; more; first = false) {
      more = list->next_piece(text);
      if (first) after_first_piece();
    }
    return text;
  };
  EXPECT_TRUE(read_whole([] {}) == expected);
  const std::size_t prepared = one->acquire()->prepared_count();
  EXPECT_TRUE(read_whole([] {}) == expected);
  EXPECT_GT(one->acquire()->prepared_count(), prepared) << "the pages' text was not prepared";
  const std::string text = read_whole([&] {
    pool().exec("ALTER TABLE " + pg::quote_ident(*table_of(type)) + " ADD COLUMN widened text DEFAULT 'w'");
  });
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected);
}

TEST_F(RowListStream, AReaderLeavingPartWayEndsTheListsStatementAndHoldsNoConnection) {
  const auto type = create_type("Long", kListFields);
  fill_native(type, 6000, 1000);  // about 6 MB of text: far beyond what the sockets buffer

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int fd = open_list(type);
    ASSERT_FALSE(HasFailure());
    std::string received;
    char buf[16384];
    while (received.size() < 200 * 1024) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "the list ended before the reader left";
      received.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(received.find("transfer-encoding: chunked\r\n"), std::string::npos);
    ::close(fd);  // unread data: the server's next write fails

    // The server notices on its next write and reads no further page. Between its pages a list
    // holds no connection either, so the pool must be whole and stay so while a running list would
    // have leased one many times over.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int whole = 0; whole < 50 && std::chrono::steady_clock::now() < deadline;) {
      whole = pool().idle() == pool().size() && busy_sessions() == 0 ? whole + 1 : 0;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pool().idle(), pool().size()) << "a connection is still out";
    EXPECT_EQ(busy_sessions(), 0) << "the list's statement still runs";
  }
  // The list is still served whole afterwards.
  auto whole = call("GET", "/api/orchestration/entity-types/" + type.str() + "/rows");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(json(whole).at("data").as_array().size(), 6000u);
}

TEST_F(RowListStream, ReadersThatStallHoldNoHandlerSlot) {
  const auto type = create_type("Stalled", kListFields);
  fill_native(type, 20000, 1000);  // about 21 MB of text: far beyond what the sockets buffer
  const std::string expected = rows::list_entity_rows_json(pool(), caller_, type);
  const Uuid one =
      pool().exec("SELECT row_id FROM " + pg::quote_ident(*table_of(type)) + " LIMIT 1").one().get<Uuid>(0);

  // More stalled readers than the server has handler slots (16), each with its answer under way.
  std::vector<int> stalled;
  for (int i = 0; i < 22; ++i) {
    stalled.push_back(open_list(type));
    char first[1];
    ASSERT_EQ(::recv(stalled.back(), first, 1, MSG_PEEK), 1) << "reader " << i << " got no answer";
  }
  // A one-row read and a create are answered while every reader stalls.
  auto answered = std::async(std::launch::async, [&] {
    const auto read = call("GET", "/api/orchestration/rows/" + one.str());
    const auto made = call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows",
                           R"({"data":{"title":"made while the readers stall"}})");
    return std::pair<long, long>(read.status, made.status);
  });
  ASSERT_EQ(answered.wait_for(30s), std::future_status::ready) << "the stalled readers hold the slots";
  EXPECT_EQ(answered.get(), (std::pair<long, long>(200, 201)));
  // Each list, read at last, is whole: the rows as they were when it began.
  for (const int fd : stalled) {
    const auto body = chunked_body(read_to_end(fd));
    ::close(fd);
    ASSERT_TRUE(body.has_value()) << "a list was cut short";
    EXPECT_TRUE(*body == expected) << body->size() << " bytes against " << expected.size();
  }
}

}  // namespace
}  // namespace zarvo_entity_api_test
