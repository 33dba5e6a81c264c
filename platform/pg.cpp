#include "platform/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/busy_keys.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace platform::pg {

namespace {

constexpr std::string_view kNoticeTarget = "postgres::notice";

std::string field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? std::string(v) : std::string();
}

Error server_error(const PGresult* res) {
  Error::Details d;
  d.sqlstate = field(res, PG_DIAG_SQLSTATE);
  d.message = field(res, PG_DIAG_MESSAGE_PRIMARY);
  d.detail = field(res, PG_DIAG_MESSAGE_DETAIL);
  d.hint = field(res, PG_DIAG_MESSAGE_HINT);
  d.constraint = field(res, PG_DIAG_CONSTRAINT_NAME);
  d.table = field(res, PG_DIAG_TABLE_NAME);
  d.column = field(res, PG_DIAG_COLUMN_NAME);
  d.context = field(res, PG_DIAG_CONTEXT);
  if (d.message.empty()) d.message = PQresultErrorMessage(res);
  std::string display = "error returned from database: " + d.message;
  return Error(Error::Kind::Database, std::move(display), std::move(d));
}

Error connection_error(pg_conn* conn) {
  std::string msg = conn ? PQerrorMessage(conn) : "out of memory";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return Error(Error::Kind::Connection, "error communicating with database: " + msg);
}

// A statement that never left this process: the connection was found broken before it was
// sent. Sending it on another connection is safe.
class UnsentError : public Error {
 public:
  explicit UnsentError(Error e) : Error(std::move(e)) {}
};

// An idle connection is checked without a round trip before every checkout (a session the
// server ended or a server that went away shows as input waiting on its socket); with a test
// query as well when it was idle longer than this.
constexpr auto kTestAfterIdle = std::chrono::seconds(30);

// The server ended the session: an administrator's termination or shutdown, a crash
// shutdown, a server still starting.
bool session_ended(const Error& e) {
  const std::string& state = e.sqlstate();
  return e.kind() == Error::Kind::Connection || state == "57P01" || state == "57P02" || state == "57P03";
}

// Whether the server wrote to or closed an idle connection: a terminated session (its
// last message waits to be read), a stopped or restarted server. Nothing is sent.
bool written_to_while_idle(pg_conn* conn) {
  const int fd = PQsocket(conn);
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

void notice_receiver(void*, const PGresult* res) {
  std::string msg = field(res, PG_DIAG_MESSAGE_PRIMARY);
  log::debug(kNoticeTarget, "{}: {}", field(res, PG_DIAG_SEVERITY), msg);
}

std::shared_ptr<pg_result> wrap(PGresult* r) {
  return std::shared_ptr<pg_result>(r, PQclear);
}

// Checks a result and throws the server's error for a failed one.
std::shared_ptr<pg_result> checked(pg_conn* conn, PGresult* raw) {
  if (!raw) throw connection_error(conn);
  auto res = wrap(raw);
  switch (PQresultStatus(raw)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
    case PGRES_SINGLE_TUPLE:
      return res;
    case PGRES_FATAL_ERROR:
      if (PQstatus(conn) == CONNECTION_BAD && field(raw, PG_DIAG_SQLSTATE).empty())
        throw connection_error(conn);
      throw server_error(raw);
    default:
      throw Error(Error::Kind::Connection,
                  std::string("error communicating with database: unexpected result ") +
                      PQresStatus(PQresultStatus(raw)));
  }
}

Error decode_error(std::string_view column, std::string_view what) {
  return Error(Error::Kind::Decode,
               fmt::format("error occurred while decoding column \"{}\": {}", column, what));
}

template <class T>
T parse_number(std::string_view s, std::string_view column) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    throw decode_error(column, "not a number: " + std::string(s));
  return v;
}

double parse_double(std::string_view s, std::string_view column) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  return parse_number<double>(s, column);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string array_literal(const std::vector<std::string>& items, bool quote) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    if (!quote) {
      out += items[i];
      continue;
    }
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// Parses a one-dimensional array literal such as {a,"b c",NULL}. NULL elements are
// returned as nullopt.
std::vector<std::optional<std::string>> parse_array(std::string_view s, std::string_view column) {
  std::vector<std::optional<std::string>> out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') throw decode_error(column, "not an array");
  std::size_t i = 1;
  const std::size_t end = s.size() - 1;
  if (i == end) return out;
  while (i <= end) {
    std::string item;
    bool quoted = false;
    if (s[i] == '"') {
      quoted = true;
      ++i;
      while (i < end && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < end) ++i;
        item.push_back(s[i++]);
      }
      ++i;  // closing quote
    } else {
      while (i < end && s[i] != ',') item.push_back(s[i++]);
    }
    if (!quoted && item == "NULL")
      out.emplace_back(std::nullopt);
    else
      out.emplace_back(std::move(item));
    if (i >= end) break;
    if (s[i] != ',') throw decode_error(column, "malformed array");
    ++i;
  }
  return out;
}

// The JSON text with every escaped U+0000 ("\\u0000", which jsonb refuses) written as U+FFFD.
// Only an escape counts: a backslash that is itself escaped ("\\\\u0000") starts no escape.
std::string without_nul_escapes(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c != '\\' || i + 1 >= json.size()) {
      out += c;
      continue;
    }
    if (json.compare(i + 1, 5, "u0000") == 0) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out += c;
    out += json[++i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- errors

Error::Error(Kind kind, std::string display, Details details)
    : std::runtime_error(std::move(display)), kind_(kind), details_(std::move(details)) {}

Error Error::row_not_found() {
  return Error(Kind::RowNotFound, "no rows returned by a query that expected to return at least one row");
}

// ---------------------------------------------------------------- parameters

Param null(Oid type) {
  return Param{type, std::nullopt, false};
}
Param text(std::string_view v) {
  return Param{oid::kText, std::string(v), false};
}
Param text(const std::string& v) {
  return text(std::string_view(v));
}
Param text(const char* v) {
  return text(std::string_view(v));
}
Param text(const std::optional<std::string>& v) {
  return v ? text(*v) : null(oid::kText);
}
Param uuid(const Uuid& v) {
  return Param{oid::kUuid, v.str(), false};
}
Param uuid(const std::optional<Uuid>& v) {
  return v ? uuid(*v) : null(oid::kUuid);
}
Param int2(std::int16_t v) {
  return Param{oid::kInt2, std::to_string(v), false};
}
Param int4(std::int32_t v) {
  return Param{oid::kInt4, std::to_string(v), false};
}
Param int8(std::int64_t v) {
  return Param{oid::kInt8, std::to_string(v), false};
}
Param int8(const std::optional<std::int64_t>& v) {
  return v ? int8(*v) : null(oid::kInt8);
}
Param float8(double v) {
  if (std::isnan(v)) return Param{oid::kFloat8, "NaN", false};
  if (std::isinf(v)) return Param{oid::kFloat8, v > 0 ? "Infinity" : "-Infinity", false};
  return Param{oid::kFloat8, fmt::format("{}", v), false};
}
Param float8(const std::optional<double>& v) {
  return v ? float8(*v) : null(oid::kFloat8);
}
Param boolean(bool v) {
  return Param{oid::kBool, v ? "t" : "f", false};
}
Param boolean(const std::optional<bool>& v) {
  return v ? boolean(*v) : null(oid::kBool);
}
Param jsonb(std::string_view json) {
  return Param{oid::kJsonb, without_nul_escapes(json), false};
}
Param jsonb(const std::string& json) {
  return jsonb(std::string_view(json));
}
Param jsonb(const char* json) {
  return jsonb(std::string_view(json));
}
Param jsonb(const std::optional<std::string>& json) {
  return json ? jsonb(*json) : null(oid::kJsonb);
}
Param timestamptz(Timestamp v) {
  return Param{oid::kTimestamptz, format_timestamp(v), false};
}
Param timestamptz(const std::optional<Timestamp>& v) {
  return v ? timestamptz(*v) : null(oid::kTimestamptz);
}
Param bytea(std::span<const std::uint8_t> v) {
  return Param{oid::kBytea, std::string(reinterpret_cast<const char*>(v.data()), v.size()), true};
}
Param text_array(const std::vector<std::string>& v) {
  return Param{oid::kTextArray, array_literal(v, true), false};
}
Param bytea_array(const std::vector<std::vector<std::uint8_t>>& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& bytes : v) {
    std::string item = "\\x";
    item.reserve(2 + bytes.size() * 2);
    for (auto b : bytes) {
      item.push_back(kHex[b >> 4]);
      item.push_back(kHex[b & 15]);
    }
    items.push_back(std::move(item));
  }
  return Param{oid::kByteaArray, array_literal(items, true), false};
}
Param uuid_array(const std::vector<Uuid>& v) {
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& u : v) items.push_back(u.str());
  return Param{oid::kUuidArray, array_literal(items, false), false};
}
Param int8_array(const std::vector<std::int64_t>& v) {
  std::vector<std::string> items;
  for (auto n : v) items.push_back(std::to_string(n));
  return Param{oid::kInt8Array, array_literal(items, false), false};
}
Param float4_array(const std::vector<float>& v) {
  std::vector<std::string> items;
  items.reserve(v.size());
  for (auto n : v) items.push_back(fmt::format("{}", n));
  return Param{oid::kFloat4Array, array_literal(items, false), false};
}

// ---------------------------------------------------------------- timestamps

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  // YYYY-MM-DD[ T]HH:MM:SS[.ffffff][(+|-)HH[:MM[:SS]]|Z]
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  std::size_t i = 19;
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 6) {
        micros = micros * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    while (digits++ < 6) micros *= 10;
  }
  int offset_seconds = 0;
  if (i < s.size()) {
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int sign = s[i] == '-' ? -1 : 1;
      ++i;
      auto oh = num(i, 2);
      if (!oh) return std::nullopt;
      i += 2;
      int om = 0, os = 0;
      if (i < s.size() && s[i] == ':') {
        auto m = num(i + 1, 2);
        if (!m) return std::nullopt;
        om = *m;
        i += 3;
        if (i < s.size() && s[i] == ':') {
          auto sec = num(i + 1, 2);
          if (!sec) return std::nullopt;
          os = *sec;
          i += 3;
        }
      }
      offset_seconds = sign * (*oh * 3600 + om * 60 + os);
    } else {
      return std::nullopt;
    }
  }
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  auto t = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*se) + microseconds(micros) -
           seconds(offset_seconds);
  return time_point_cast<microseconds>(t);
}

std::string format_timestamp(Timestamp t) {
  return format_rfc3339(t);
}

// ---------------------------------------------------------------- rows

int Row::columns() const {
  return PQnfields(result_.get());
}

std::string_view Row::column_name(int c) const {
  return PQfname(result_.get(), c);
}

int Row::column(std::string_view name) const {
  int n = PQnfields(result_.get());
  for (int c = 0; c < n; ++c)
    if (name == PQfname(result_.get(), c)) return c;
  throw Error(Error::Kind::Decode, fmt::format("no column found for name: {}", name));
}

bool Row::is_null(int c) const {
  return PQgetisnull(result_.get(), index_, c) != 0;
}

std::string_view Row::raw(int c) const {
  return std::string_view(PQgetvalue(result_.get(), index_, c),
                          static_cast<std::size_t>(PQgetlength(result_.get(), index_, c)));
}

namespace {

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static std::string read(const Row& r, int c) { return std::string(r.raw(c)); }
};
template <>
struct Reader<bool> {
  static bool read(const Row& r, int c) {
    auto v = r.raw(c);
    if (v == "t") return true;
    if (v == "f") return false;
    throw decode_error(r.column_name(c), "not a boolean");
  }
};
template <>
struct Reader<std::int16_t> {
  static std::int16_t read(const Row& r, int c) {
    return parse_number<std::int16_t>(r.raw(c), r.column_name(c));
  }
};
template <>
struct Reader<std::int32_t> {
  static std::int32_t read(const Row& r, int c) {
    return parse_number<std::int32_t>(r.raw(c), r.column_name(c));
  }
};
template <>
struct Reader<std::int64_t> {
  static std::int64_t read(const Row& r, int c) {
    return parse_number<std::int64_t>(r.raw(c), r.column_name(c));
  }
};
template <>
struct Reader<double> {
  static double read(const Row& r, int c) { return parse_double(r.raw(c), r.column_name(c)); }
};
template <>
struct Reader<float> {
  static float read(const Row& r, int c) {
    return static_cast<float>(parse_double(r.raw(c), r.column_name(c)));
  }
};
template <>
struct Reader<Uuid> {
  static Uuid read(const Row& r, int c) {
    auto u = Uuid::parse(r.raw(c));
    if (!u) throw decode_error(r.column_name(c), "not a UUID");
    return *u;
  }
};
template <>
struct Reader<Timestamp> {
  static Timestamp read(const Row& r, int c) {
    auto t = parse_timestamp(r.raw(c));
    if (!t) throw decode_error(r.column_name(c), "not a timestamp: " + std::string(r.raw(c)));
    return *t;
  }
};
template <>
struct Reader<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> read(const Row& r, int c) {
    auto v = r.raw(c);
    if (!v.starts_with("\\x") || v.size() % 2 != 0) throw decode_error(r.column_name(c), "not hex bytea");
    std::vector<std::uint8_t> out;
    out.reserve((v.size() - 2) / 2);
    for (std::size_t i = 2; i < v.size(); i += 2) {
      int hi = hex_digit(v[i]), lo = hex_digit(v[i + 1]);
      if (hi < 0 || lo < 0) throw decode_error(r.column_name(c), "not hex bytea");
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
  }
};
template <>
struct Reader<std::vector<std::string>> {
  static std::vector<std::string> read(const Row& r, int c) {
    std::vector<std::string> out;
    for (auto& item : parse_array(r.raw(c), r.column_name(c))) {
      if (!item) throw decode_error(r.column_name(c), "unexpected NULL element");
      out.push_back(std::move(*item));
    }
    return out;
  }
};
template <>
struct Reader<std::vector<Uuid>> {
  static std::vector<Uuid> read(const Row& r, int c) {
    std::vector<Uuid> out;
    for (auto& item : parse_array(r.raw(c), r.column_name(c))) {
      auto u = item ? Uuid::parse(*item) : std::nullopt;
      if (!u) throw decode_error(r.column_name(c), "not a UUID element");
      out.push_back(*u);
    }
    return out;
  }
};
template <>
struct Reader<std::vector<std::int64_t>> {
  static std::vector<std::int64_t> read(const Row& r, int c) {
    std::vector<std::int64_t> out;
    for (auto& item : parse_array(r.raw(c), r.column_name(c))) {
      if (!item) throw decode_error(r.column_name(c), "unexpected NULL element");
      out.push_back(parse_number<std::int64_t>(*item, r.column_name(c)));
    }
    return out;
  }
};

template <class T>
T read_value(const Row& r, int c) {
  if (c < 0 || c >= r.columns())
    throw Error(Error::Kind::Decode, fmt::format("column index out of bounds: {}", c));
  if (r.is_null(c)) throw decode_error(r.column_name(c), "unexpected null; try decoding as an Option");
  return Reader<T>::read(r, c);
}

}  // namespace

template <class T>
T Row::get(int c) const {
  return read_value<T>(*this, c);
}

#define ZARVO_PG_READER(T)                                          \
  template T Row::get<T>(int) const;                                \
  template <>                                                       \
  std::optional<T> Row::get<std::optional<T>>(int c) const {        \
    if (c >= 0 && c < columns() && is_null(c)) return std::nullopt; \
    return read_value<T>(*this, c);                                 \
  }

ZARVO_PG_READER(std::string)
ZARVO_PG_READER(bool)
ZARVO_PG_READER(std::int16_t)
ZARVO_PG_READER(std::int32_t)
ZARVO_PG_READER(std::int64_t)
ZARVO_PG_READER(double)
ZARVO_PG_READER(float)
ZARVO_PG_READER(Uuid)
ZARVO_PG_READER(Timestamp)
ZARVO_PG_READER(std::vector<std::uint8_t>)
ZARVO_PG_READER(std::vector<std::string>)
ZARVO_PG_READER(std::vector<Uuid>)
ZARVO_PG_READER(std::vector<std::int64_t>)
#undef ZARVO_PG_READER

// ---------------------------------------------------------------- results

int Result::size() const {
  return result_ ? PQntuples(result_.get()) : 0;
}

Row Result::one() const {
  if (size() == 0) throw Error::row_not_found();
  return (*this)[0];
}

std::optional<Row> Result::maybe_one() const {
  if (size() == 0) return std::nullopt;
  return (*this)[0];
}

std::int64_t Result::rows_affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  if (!n || !*n) return 0;
  return std::strtoll(n, nullptr, 10);
}

// ---------------------------------------------------------------- connections

std::unique_ptr<Connection> Connection::connect(const std::string& url) {
  const char* keys[] = {"dbname", "options", "application_name", "connect_timeout", nullptr};
  const char* values[] = {url.c_str(), "-c TimeZone=UTC -c DateStyle=ISO", "zarvo", "10", nullptr};
  pg_conn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    Error e = connection_error(conn);
    if (conn) PQfinish(conn);
    throw e;
  }
  PQsetNoticeReceiver(conn, notice_receiver, nullptr);
  return std::unique_ptr<Connection>(new Connection(conn));
}

namespace {

// libpq sends text parameters as C strings: a NUL byte would silently end the value
// there, so such a value is refused whole.
void check_text_param(const Param& param, std::size_t index) {
  if (param.binary || !param.value) return;
  const std::string& value = *param.value;
  if (value.find('\0') == std::string::npos) return;
  constexpr std::size_t kShown = 80;
  std::string shown = log::quoted(value.size() > kShown ? std::string_view(value).substr(0, kShown) : value);
  if (value.size() > kShown) shown += "...";
  throw Error(Error::Kind::InvalidParameter,
              fmt::format("parameter ${} holds a NUL byte, which text cannot store: {}", index + 1, shown));
}

}  // namespace

// The statements a session has prepared, and the texts it has run once (only a text
// run again is worth preparing: most one-off texts name a table or hold literals).
struct Connection::Statements {
  struct Prepared {
    std::string name;
    std::uint64_t last_used = 0;
  };
  static constexpr std::size_t kSeenLimit = 4096;
  std::unordered_map<std::string, Prepared> prepared;  // by statement_key()
  std::unordered_set<std::string> seen;
  std::uint64_t clock = 0;
  std::uint64_t next_name = 0;
  // A statement send() sent by name, kept until receive() to be sent whole if its name fails.
  std::optional<std::pair<std::string, std::vector<Param>>> sent;
};

namespace {

// A statement's text and its parameter types: a text prepared with other types is
// another statement.
std::string statement_key(std::string_view sql, std::span<const Param> params) {
  std::string key(sql);
  key.push_back('\0');
  for (const Param& p : params) key.append(reinterpret_cast<const char*>(&p.type), sizeof p.type);
  return key;
}

// Parameters laid out as libpq takes them.
struct BoundParams {
  explicit BoundParams(std::span<const Param> params)
      : count(static_cast<int>(params.size())),
        types(params.size()),
        values(params.size()),
        lengths(params.size()),
        formats(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      types[i] = params[i].type;
      values[i] = params[i].value ? params[i].value->data() : nullptr;
      lengths[i] = params[i].value ? static_cast<int>(params[i].value->size()) : 0;
      formats[i] = params[i].binary ? 1 : 0;
    }
  }
  int count;
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// Queues a statement on a session: by name when it was prepared, else whole.
bool send_statement(pg_conn* conn, const std::string& sql, const std::string& name,
                    const BoundParams& bound) {
  return name.empty() ? PQsendQueryParams(conn, sql.c_str(), bound.count, bound.types.data(),
                                          bound.values.data(), bound.lengths.data(), bound.formats.data(), 0)
                      : PQsendQueryPrepared(conn, name.c_str(), bound.count, bound.values.data(),
                                            bound.lengths.data(), bound.formats.data(), 0);
}

// A prepared statement the server no longer runs as prepared: a table it reads changed
// its columns under it, or the session lost it. Raised before the statement runs, so it
// can be sent again whole.
bool stale_prepared(const Error& e) {
  return (e.sqlstate() == "0A000" && e.message() == "cached plan must not change result type") ||
         e.sqlstate() == "26000";
}

}  // namespace

Connection::Connection(pg_conn* conn)
    : conn_(conn), created_(std::chrono::steady_clock::now()), statements_(std::make_unique<Statements>()) {}

Connection::~Connection() {
  PQfinish(conn_);
}

std::size_t Connection::prepared_count() const {
  return statements_->prepared.size();
}

// The name a text goes by on this session, preparing it when it is run the second time; empty
// when it goes whole (seen the first time, or refused by the server, which then answers its
// error when it is sent).
std::string Connection::statement_name(const std::string& sql, std::span<const Param> params) {
  Statements& st = *statements_;
  std::string key = statement_key(sql, params);
  auto it = st.prepared.find(key);
  if (it == st.prepared.end()) {
    if (st.seen.insert(key).second) {
      if (st.seen.size() > Statements::kSeenLimit) {
        st.seen.clear();
        st.seen.insert(key);
      }
      return {};
    }
    if (st.prepared.size() >= kPreparedLimit) {
      auto oldest = std::min_element(
          st.prepared.begin(), st.prepared.end(),
          [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
      PGresult* closed = PQexec(conn_, ("DEALLOCATE " + oldest->second.name).c_str());
      const bool gone = closed && PQresultStatus(closed) == PGRES_COMMAND_OK;
      if (closed) PQclear(closed);
      if (!gone) return {};  // the session is in trouble: send it whole
      st.prepared.erase(oldest);
    }
    const BoundParams bound(params);
    std::string name = "zs_" + std::to_string(++st.next_name);
    PGresult* made = PQprepare(conn_, name.c_str(), sql.c_str(), bound.count, bound.types.data());
    const bool ok = made && PQresultStatus(made) == PGRES_COMMAND_OK;
    if (made) PQclear(made);
    // It is tried again only after it was run once more.
    st.seen.erase(key);
    if (!ok) return {};
    it = st.prepared.emplace(std::move(key), Statements::Prepared{std::move(name)}).first;
  }
  it->second.last_used = ++st.clock;
  return it->second.name;
}

// Drops a prepared text the server no longer runs as prepared, so that it is sent whole.
void Connection::forget_statement(const std::string& sql, std::span<const Param> params) {
  Statements& st = *statements_;
  auto it = st.prepared.find(statement_key(sql, params));
  if (it == st.prepared.end()) return;
  PGresult* closed = PQexec(conn_, ("DEALLOCATE " + it->second.name).c_str());
  if (closed) PQclear(closed);
  st.prepared.erase(it);
}

Result Connection::exec(std::string_view sql, std::span<const Param> params) {
  settle();
  for (std::size_t i = 0; i < params.size(); ++i) check_text_param(params[i], i);
  std::string query(sql);
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return run(query, {}, params);
  const std::string name = statement_name(query, params);
  if (name.empty()) return run(query, {}, params);
  try {
    return run(query, name, params);
  } catch (const Error& e) {
    if (!stale_prepared(e) || PQtransactionStatus(conn_) != PQTRANS_IDLE) throw;
    forget_statement(query, params);
  }
  return run(query, {}, params);
}

std::vector<Result> Connection::exec_together(std::span<const Statement> statements) {
  settle();
  for (const Statement& statement : statements)
    for (std::size_t i = 0; i < statement.params.size(); ++i) check_text_param(statement.params[i], i);
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    std::vector<Result> results;
    for (const Statement& statement : statements)
      results.push_back(run(std::string(statement.sql), {}, statement.params));
    return results;
  }
  try {
    return run_together(statements, true);
  } catch (const Error& e) {
    // A prepared statement the server no longer runs as prepared failed before anything ran,
    // and the pipeline's implicit transaction was rolled back: all of it is sent again whole.
    if (!stale_prepared(e) || PQtransactionStatus(conn_) != PQTRANS_IDLE) throw;
  }
  return run_together(statements, false);
}

std::vector<Result> Connection::run_together(std::span<const Statement> statements, bool prepared) {
  Statements& st = *statements_;
  // How each statement goes: by the name it was prepared under, prepared on the way (the
  // second time its text runs), or whole.
  struct Plan {
    std::string key;
    std::string name;
    bool preparing = false;
  };
  std::vector<Plan> plans(statements.size());
  for (std::size_t i = 0; prepared && i < statements.size(); ++i) {
    Plan& plan = plans[i];
    plan.key = statement_key(statements[i].sql, statements[i].params);
    if (auto it = st.prepared.find(plan.key); it != st.prepared.end()) {
      plan.name = it->second.name;
      it->second.last_used = ++st.clock;
    } else if (st.seen.contains(plan.key) && st.prepared.size() < kPreparedLimit) {
      plan.name = "zs_" + std::to_string(++st.next_name);
      plan.preparing = true;
    } else if (st.seen.insert(plan.key).second && st.seen.size() > Statements::kSeenLimit) {
      st.seen.clear();
      st.seen.insert(plan.key);
    }
  }

  if (!PQenterPipelineMode(conn_)) throw UnsentError(connection_error(conn_));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& statement = statements[i];
    const Plan& plan = plans[i];
    const std::string sql(statement.sql);
    const BoundParams bound(statement.params);
    const bool queued = (!plan.preparing || PQsendPrepare(conn_, plan.name.c_str(), sql.c_str(), bound.count,
                                                          bound.types.data())) &&
                        send_statement(conn_, sql, plan.name, bound);
    if (!queued) throw connection_error(conn_);
  }
  if (!PQpipelineSync(conn_)) throw connection_error(conn_);

  // Every result up to the end of the pipeline, so the connection is ready again: each
  // statement's own, or the first failure (the statements after it are skipped by the server).
  std::vector<Result> results;
  std::optional<Error> failure;
  std::vector<std::string> stale;
  auto take = [&](const Plan& plan, bool prepare) {
    std::shared_ptr<pg_result> result;
    bool answered = false;
    while (PGresult* raw = PQgetResult(conn_)) {
      answered = true;
      if (PQresultStatus(raw) == PGRES_PIPELINE_ABORTED) {
        PQclear(raw);
        continue;
      }
      try {
        auto checked_result = checked(conn_, raw);
        if (!result) result = std::move(checked_result);
      } catch (const Error& e) {
        if (!prepare && !plan.preparing && !plan.name.empty() && stale_prepared(e)) {
          st.prepared.erase(plan.key);
          if (e.sqlstate() != "26000") stale.push_back(plan.name);
        }
        if (!failure) failure = e;
      }
    }
    if (!answered && !failure) failure = connection_error(conn_);
    return result;
  };
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Plan& plan = plans[i];
    if (plan.preparing) {
      // A text the server refused to prepare is tried again only after it ran once more.
      st.seen.erase(plan.key);
      if (take(plan, true)) st.prepared.emplace(plan.key, Statements::Prepared{plan.name, ++st.clock});
    }
    results.emplace_back(take(plan, false));
  }
  if (PGresult* sync = PQgetResult(conn_)) PQclear(sync);
  if (!PQexitPipelineMode(conn_) && !failure) failure = connection_error(conn_);
  for (const std::string& name : stale)
    if (PGresult* closed = PQexec(conn_, ("DEALLOCATE " + name).c_str())) PQclear(closed);
  if (failure) throw *failure;
  return results;
}

Result Connection::run(const std::string& sql, const std::string& name, std::span<const Param> params) {
  start(sql, name, params);
  return collect();
}

void Connection::start(const std::string& sql, const std::string& name, std::span<const Param> params) {
  if (!send_statement(conn_, sql, name, BoundParams(params))) throw UnsentError(connection_error(conn_));
}

Result Connection::collect() {
  // Every result up to the end, so the connection is ready again: the statement's own,
  // or the first failure. Once sent, a statement may have run even when its session ended
  // before any result came (its effects outside transactions, such as sequence values,
  // stay): it is never sent again.
  std::shared_ptr<pg_result> result;
  std::optional<Error> failure;
  while (PGresult* raw = PQgetResult(conn_)) {
    try {
      auto checked_result = checked(conn_, raw);
      if (!failure) result = std::move(checked_result);
    } catch (const Error& e) {
      if (!failure) failure = e;
    }
  }
  if (failure) throw *failure;
  if (!result) throw connection_error(conn_);
  return Result(std::move(result));
}

void Connection::send(std::string_view sql, std::span<const Param> params) {
  settle();
  for (std::size_t i = 0; i < params.size(); ++i) check_text_param(params[i], i);
  std::string query(sql);
  const std::string name = PQtransactionStatus(conn_) == PQTRANS_IDLE ? statement_name(query, params) : "";
  start(query, name, params);
  sent_ = true;
  if (!name.empty()) statements_->sent.emplace(std::move(query), std::vector<Param>(params.begin(), params.end()));
}

Result Connection::receive() {
  if (!sent_) throw std::logic_error("no statement was sent to receive");
  sent_ = false;
  auto sent = std::move(statements_->sent);
  statements_->sent.reset();
  if (!sent) return collect();
  try {
    return collect();
  } catch (const Error& e) {
    // Sent by a name the server no longer runs as prepared: it failed before it ran.
    if (!stale_prepared(e) || PQtransactionStatus(conn_) != PQTRANS_IDLE) throw;
    forget_statement(sent->first, sent->second);
  }
  return run(sent->first, {}, sent->second);
}

bool Connection::arrived() {
  if (!sent_) return true;
  // The socket is never blocking in libpq: this reads only what is there.
  return !PQconsumeInput(conn_) || !PQisBusy(conn_);
}

void Connection::settle() {
  if (!sent_ && !streaming_) return;
  sent_ = streaming_ = false;
  statements_->sent.reset();
  while (PGresult* raw = PQgetResult(conn_)) PQclear(raw);
}

void Connection::stream(std::string_view sql, std::span<const Param> params) {
  settle();
  for (std::size_t i = 0; i < params.size(); ++i) check_text_param(params[i], i);
  start(std::string(sql), {}, params);
  streaming_ = true;
  if (!PQsetSingleRowMode(conn_)) {
    settle();
    throw Error(Error::Kind::Connection, "error communicating with database: single-row mode refused");
  }
}

std::optional<Row> Connection::next_row() {
  if (!streaming_) return std::nullopt;
  PGresult* raw = PQgetResult(conn_);
  if (raw && PQresultStatus(raw) == PGRES_SINGLE_TUPLE) return Row(wrap(raw), 0);
  // The end of the statement (its last, empty result) or its failure; what follows is read
  // so the session is ready again.
  streaming_ = false;
  std::shared_ptr<pg_result> last;
  std::optional<Error> failure;
  try {
    last = checked(conn_, raw);
  } catch (const Error& e) {
    failure = e;
  }
  while (PGresult* more = PQgetResult(conn_)) PQclear(more);
  if (failure) throw *failure;
  return std::nullopt;
}

void Connection::batch(std::string_view sql) {
  settle();
  std::string script(sql);
  if (!PQsendQuery(conn_, script.c_str())) throw connection_error(conn_);
  // Read every result so the connection is ready again; the first failure wins.
  std::optional<Error> failure;
  while (PGresult* raw = PQgetResult(conn_)) {
    try {
      checked(conn_, raw);
    } catch (const Error& e) {
      if (!failure) failure = e;
    }
  }
  if (failure) throw *failure;
}

void Connection::copy_out(std::string_view sql, const std::function<void(std::string_view)>& chunk) {
  settle();
  PGresult* started = PQexec(conn_, std::string(sql).c_str());
  if (!started) throw connection_error(conn_);
  if (PQresultStatus(started) != PGRES_COPY_OUT) {
    Error e = server_error(started);
    PQclear(started);
    while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
    throw e;
  }
  PQclear(started);
  std::exception_ptr failed;
  for (;;) {
    char* buffer = nullptr;
    const int n = PQgetCopyData(conn_, &buffer, 0);
    if (n == -1) break;
    if (n < 0) throw connection_error(conn_);
    // The rest of the output is still read after the callback failed, so the session
    // stays usable.
    if (!failed) try {
        chunk(std::string_view(buffer, std::size_t(n)));
      } catch (...) {
        failed = std::current_exception();
      }
    PQfreemem(buffer);
  }
  std::optional<Error> error;
  while (PGresult* res = PQgetResult(conn_)) {
    if (!error && PQresultStatus(res) != PGRES_COMMAND_OK) error = server_error(res);
    PQclear(res);
  }
  if (error) throw *error;
  if (failed) std::rethrow_exception(failed);
}

int Connection::wait_for_notices(std::chrono::milliseconds timeout) {
  auto drain = [&] {
    int n = 0;
    while (PGnotify* notice = PQnotifies(conn_)) {
      ++n;
      PQfreemem(notice);
    }
    return n;
  };
  if (int n = drain()) return n;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  if (fd.fd < 0) throw connection_error(conn_);
  const int ready = ::poll(&fd, 1, int(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return 0;
    throw connection_error(conn_);
  }
  if (ready == 0) return 0;
  if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) throw connection_error(conn_);
  return drain();
}

bool Connection::healthy() const {
  return PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::in_transaction() const {
  return PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

// ---------------------------------------------------------------- pool

// ---------------------------------------------------------------- long work

namespace {

struct LongWorkLane {
  bool active = false;
  std::stop_token stop;
};
thread_local LongWorkLane long_work_lane;

}  // namespace

LongWork::LongWork(std::stop_token stop)
    : was_active_(long_work_lane.active), previous_(std::exchange(long_work_lane.stop, std::move(stop))) {
  long_work_lane.active = true;
}

LongWork::~LongWork() {
  long_work_lane.active = was_active_;
  long_work_lane.stop = std::move(previous_);
}

bool LongWork::active() {
  return long_work_lane.active;
}

std::stop_token LongWork::stop_token() {
  return long_work_lane.stop;
}

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {
  if (pool_ && pool_->options_.check_nested_acquire) {
    holder_ = std::this_thread::get_id();
    pool_->note_holder(holder_, true);
  }
}

Lease::Lease(Lease&& o) noexcept = default;

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (pool_ && conn_) {
      if (holder_ != std::thread::id()) pool_->note_holder(holder_, false);
      pool_->release(std::move(conn_), long_work_);
    }
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    holder_ = o.holder_;
    long_work_ = o.long_work_;
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ && conn_) {
    if (holder_ != std::thread::id()) pool_->note_holder(holder_, false);
    pool_->release(std::move(conn_), long_work_);
  }
}

Transaction::Transaction(Lease lease) : lease_(std::move(lease)) {
  const auto timeout = lease_.pool_ && !lease_.long_work_ ? lease_.pool_->options().request_lock_timeout
                                                          : std::chrono::milliseconds(0);
  if (timeout.count() > 0) {
    // One round trip: the time-out holds for this transaction only.
    (*lease_).batch("BEGIN; SET LOCAL lock_timeout = " + std::to_string(timeout.count()));
  } else {
    (*lease_).exec("BEGIN");
  }
}

Transaction::Transaction(Transaction&& other) noexcept
    : lease_(std::move(other.lease_)),
      done_(other.done_),
      savepoints_(other.savepoints_),
      keys_(std::move(other.keys_)),
      after_commit_(std::move(other.after_commit_)) {
  other.done_ = true;
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    (*lease_).exec("ROLLBACK");
  } catch (...) {
    // The lease sees the connection still in a transaction and discards it.
  }
  give_back();
}

void Transaction::commit() {
  done_ = true;
  try {
    (*lease_).exec("COMMIT");
  } catch (...) {
    release_keys();
    throw;
  }
  if (after_commit_.empty()) return give_back();
  release_keys();
  for (auto& step : std::exchange(after_commit_, {})) step(*lease_);
}

void Transaction::after_commit(std::function<void(Connection&)> step) {
  after_commit_.push_back(std::move(step));
}

void Transaction::rollback() {
  done_ = true;
  after_commit_.clear();
  try {
    (*lease_).exec("ROLLBACK");
  } catch (...) {
    release_keys();
    throw;
  }
  give_back();
}

void Transaction::give_back() {
  // The connection first: the next holder of a key this transaction held then finds it in the
  // pool, and a key's holders never hold two connections between them.
  { Lease back(std::move(lease_)); }
  release_keys();
}

void Transaction::release_keys() {
  // The advisory locks ended with the transaction (or with its session, when that broke).
  for (auto& key : keys_) key.release();
  keys_.clear();
}

void Transaction::keep_key(KeyGuard held) {
  keys_.push_back(std::move(held));
}

bool Transaction::holds_key(const std::string& key) const {
  return std::any_of(keys_.begin(), keys_.end(), [&](const KeyGuard& g) { return g.key() == key; });
}

void Transaction::hold_key(const std::string& key, KeyMode mode) {
  for (const auto& held : keys_) {
    if (held.key() != key) continue;
    if (held.mode() == KeyMode::Exclusive || mode == KeyMode::Shared) return;
    // Two such holders would wait for each other.
    throw std::logic_error("a transaction holding " + key + " shared asked for it exclusive");
  }
  if (!key_locks::try_take(key, mode)) {
    KeyBusy busy(key, mode, false);
    key_locks::note_met(busy);
    throw busy;
  }
  KeyGuard guard(key, mode);
  const char* sql = mode == KeyMode::Shared
                        ? "SELECT pg_try_advisory_xact_lock_shared(hashtextextended($1, 0))"
                        : "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))";
  if (!exec(sql, {text(key)}).one().get<bool>(0)) {
    KeyBusy busy(key, mode, true);
    key_locks::note_met(busy);
    throw busy;
  }
  keys_.push_back(std::move(guard));
}

bool wait_out(const KeyBusy& busy, std::stop_token stop, int attempt) {
  // Held in this process: until its holder lets go (the retry may still lose it to another, which
  // then makes progress).
  if (!busy.elsewhere()) return key_locks::wait_free(busy.key(), busy.mode(), stop);
  // Another process holds it: nothing here says when it frees, so wait a little longer each
  // time (20 ms doubling up to a second).
  const auto delay = std::chrono::milliseconds(20) * (1 << std::min(attempt, 6));
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(1)),
                 [] { return false; });
  return !stop.stop_requested();
}

namespace detail {

void run_with_key_lock(Pool& pool, const std::string& key, KeyMode mode, std::stop_token stop,
                       const std::function<void(Transaction&)>& fn) {
  // A short request (a handler) never waits for the key: what it meets goes to its caller, the
  // router, which runs it again off the handler slots once the key is free.
  const bool short_request = key_locks::busy_keys_go_to_caller() && !LongWork::active();
  for (int attempt = 0;; ++attempt) {
    if (short_request) {
      if (!key_locks::try_take(key, mode)) {
        KeyBusy met(key, mode, false);
        key_locks::note_met(met);
        throw met;
      }
    } else if (!key_locks::take(key, mode, stop)) {
      // Waiting here, in the process and with no connection: the queue of the key.
      throw Error(Error::Kind::Stopped, "stopped while waiting for " + key);
    }
    KeyGuard waited(key, mode);
    std::optional<KeyBusy> busy;
    {
      Transaction tx = pool.begin();
      // The in-process hold moves into the transaction, which ends it after COMMIT.
      const char* sql = mode == KeyMode::Shared
                            ? "SELECT pg_try_advisory_xact_lock_shared(hashtextextended($1, 0))"
                            : "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))";
      if (tx.exec(sql, {text(key)}).one().get<bool>(0)) {
        tx.keep_key(std::move(waited));
        try {
          fn(tx);
          tx.commit();
          return;
        } catch (const KeyBusy& other) {
          busy.emplace(other);
        }
      } else {
        busy.emplace(key, mode, true);
      }
      tx.rollback();
    }
    waited.release();
    if (short_request) {
      key_locks::note_met(*busy);
      throw *busy;
    }
    if (!wait_out(*busy, stop, attempt))
      throw Error(Error::Kind::Stopped, "stopped while waiting for " + busy->key());
  }
}

}  // namespace detail

Pool::Pool(std::string url, Options options) : url_(std::move(url)), options_(options) {}

Pool::~Pool() = default;

std::shared_ptr<Pool> Pool::connect(std::string url, Options options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(url), options));
  auto first = Connection::connect(pool->url_);
  {
    std::lock_guard lock(pool->mutex_);
    pool->open_ = 1;
    pool->idle_.push_back({std::move(first), std::chrono::steady_clock::now()});
  }
  return pool;
}

Lease Pool::acquire() {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + options_.acquire_timeout;
  // Long work waits for its share until it is stopped; a short request within its time-out.
  const bool long_work = LongWork::active();
  const std::stop_token stop = long_work ? LongWork::stop_token() : std::stop_token();
  std::unique_lock lock(mutex_);
  if (options_.check_nested_acquire &&
      std::find(holders_.begin(), holders_.end(), std::this_thread::get_id()) != holders_.end())
    throw std::logic_error("a thread holding a connection of the pool asked it for another");
  for (;;) {
    if (closed_) throw Error(Error::Kind::PoolClosed, "attempted to acquire a connection on a closed pool");
    if (paused_) {
      const auto waited_from = Clock::now();
      available_.wait(lock, [&] { return !paused_ || closed_; });
      deadline += Clock::now() - waited_from;
      continue;
    }
    if (long_work && long_leased_ >= long_work_share()) {
      if (!available_.wait(lock, stop,
                           [&] { return closed_ || paused_ || long_leased_ < long_work_share(); }))
        throw Error(Error::Kind::Stopped, "stopped while waiting for an open connection");
      continue;
    }
    // From here until a lease is made (or the attempt fails) the connection counts as long
    // work's, so two long waiters never both take the last place of the share.
    const auto lease = [&](std::unique_ptr<Connection> conn) {
      Lease out(shared_from_this(), std::move(conn));
      out.long_work_ = long_work;
      return out;
    };
    const auto now = Clock::now();
    while (!idle_.empty()) {
      // The connection given back last goes out first: its session is the warmest, and the
      // ones used least stay idle until they are closed.
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      if (long_work) ++long_leased_;
      lock.unlock();  // the checks are this caller's own; the lease notes its holder under the lock
      bool stale = now - entry.since > options_.idle_timeout ||
                   now - entry.conn->created() > options_.max_lifetime || !entry.conn->healthy() ||
                   written_to_while_idle(entry.conn->native());
      if (!stale && options_.test_before_acquire && now - entry.since >= kTestAfterIdle) {
        PGresult* ping = PQexec(entry.conn->native(), "");
        stale = !(ping && PQresultStatus(ping) == PGRES_EMPTY_QUERY);
        if (ping) PQclear(ping);
      }
      if (!stale) {
        if (long_work) note_long_peak();
        return lease(std::move(entry.conn));
      }
      entry.conn.reset();
      lock.lock();
      --open_;
      if (long_work) --long_leased_;
      if (paused_) available_.notify_all();
      if (closed_) throw Error(Error::Kind::PoolClosed, "attempted to acquire a connection on a closed pool");
    }
    if (open_ < options_.max_connections) {
      ++open_;
      if (long_work) ++long_leased_;
      lock.unlock();
      try {
        auto conn = Connection::connect(url_);
        if (long_work) note_long_peak();
        return lease(std::move(conn));
      } catch (...) {
        lock.lock();
        --open_;
        if (long_work) --long_leased_;
        available_.notify_all();
        throw;
      }
    }
    if (long_work) {
      if (!available_.wait(lock, stop, [&] {
            return closed_ || paused_ || !idle_.empty() || open_ < options_.max_connections;
          }))
        throw Error(Error::Kind::Stopped, "stopped while waiting for an open connection");
      continue;
    }
    if (!available_.wait_until(lock, deadline, [&] {
          return closed_ || paused_ || !idle_.empty() || open_ < options_.max_connections;
        })) {
      ++timeouts_;
      throw Error(Error::Kind::PoolTimeout, "pool timed out while waiting for an open connection");
    }
  }
}

void Pool::release(std::unique_ptr<Connection> conn, bool long_work) {
  // A connection left inside a transaction or broken is not handed out again.
  bool reusable = conn->healthy() && !conn->in_transaction();
  std::unique_lock lock(mutex_);
  if (long_work && long_leased_ > 0) --long_leased_;
  if (!reusable || closed_ || paused_) {
    --open_;
    lock.unlock();
    conn.reset();
    // A pause waits on the same condition for the count to reach zero.
    available_.notify_all();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  idle_.push_back({std::move(conn), now});
  // Connections go out newest first, so the oldest idle one is closed here once it has been
  // idle too long (after the lock is let go).
  std::unique_ptr<Connection> expired;
  if (now - idle_.front().since > options_.idle_timeout) {
    expired = std::move(idle_.front().conn);
    idle_.pop_front();
    --open_;
  }
  lock.unlock();
  // Short and long waiters wait on the same condition for different things.
  available_.notify_all();
}

void Pool::note_long_peak() {
  std::lock_guard lock(mutex_);
  long_peak_ = std::max(long_peak_, long_leased_);
}

std::size_t Pool::long_work_share() const {
  const std::size_t max = options_.max_connections;
  return max > options_.reserved_for_requests ? max - options_.reserved_for_requests : 1;
}

std::size_t Pool::long_work_leased() const {
  std::lock_guard lock(mutex_);
  return long_leased_;
}

std::size_t Pool::long_work_peak() const {
  std::lock_guard lock(mutex_);
  return long_peak_;
}

std::uint64_t Pool::timeouts() const {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

void Pool::note_holder(std::thread::id holder, bool holds) {
  std::lock_guard lock(mutex_);
  if (holds) {
    holders_.push_back(holder);
    return;
  }
  if (auto it = std::find(holders_.begin(), holders_.end(), holder); it != holders_.end()) holders_.erase(it);
}

Transaction Pool::begin() {
  try {
    return Transaction(acquire());
  } catch (const Error& e) {
    // BEGIN changes nothing: a connection whose session ended under it is simply replaced.
    if (!session_ended(e)) throw;
  }
  return Transaction(acquire());
}

Result Pool::exec(std::string_view sql, std::span<const Param> params) {
  try {
    auto lease = acquire();
    return (*lease).exec(sql, params);
  } catch (const UnsentError&) {
    // The broken connection went with its lease; the statement never left.
  }
  auto lease = acquire();
  return (*lease).exec(sql, params);
}

std::vector<Result> Pool::exec_together(std::span<const Statement> statements) {
  try {
    auto lease = acquire();
    return (*lease).exec_together(statements);
  } catch (const UnsentError&) {
    // The broken connection went with its lease; nothing left.
  }
  auto lease = acquire();
  return (*lease).exec_together(statements);
}

Lease Pool::stream(std::string_view sql, std::span<const Param> params) {
  try {
    auto lease = acquire();
    (*lease).stream(sql, params);
    return lease;
  } catch (const UnsentError&) {
    // The broken connection went with its lease; the statement never left.
  }
  auto lease = acquire();
  (*lease).stream(sql, params);
  return lease;
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void Pool::close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    idle.swap(idle_);
  }
  available_.notify_all();
}

bool Pool::pause(std::chrono::milliseconds drain) {
  std::deque<Idle> idle;
  std::unique_lock lock(mutex_);
  paused_ = true;
  open_ -= idle_.size();
  idle.swap(idle_);
  lock.unlock();
  idle.clear();  // closed without the lock
  lock.lock();
  return available_.wait_for(lock, drain, [&] { return open_ == 0 || closed_; }) && open_ == 0;
}

void Pool::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  available_.notify_all();
}

// ---------------------------------------------------------------- helpers

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace platform::pg
