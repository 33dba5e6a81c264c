#pragma once
// JSON conversions of our records, described once with Boost.Describe.
//
// A record:
//
//   // header (models/thing.hpp)
//   struct Thing {
//     platform::Uuid id;
//     std::string kind;                 // JSON key "type", see the .cpp
//     std::int64_t limit = 50;          // the default used when the key is absent
//     std::optional<std::string> note;  // none <-> null; absent -> none
//     boost::json::value data;          // any JSON (passthrough)
//   };
//   BOOST_DESCRIBE_STRUCT(Thing, (), (id, kind, limit, note, data))
//   ZARVO_JSON_RECORD(Thing)            // declares the conversions (cheap)
//
//   // its own .cpp (models/thing.cpp), in the record's namespace
//   #include "platform/json_record.hpp"
//   ZARVO_JSON_RECORD_IMPL(Thing, .defaults = {"limit"}, .skip_if_none = {"note"},
//                          .rename = {{"kind", "type"}})
//
//   // anywhere
//   Thing t = platform::json::parse<Thing>(R"({"id":"…","type":"x","data":{}})");
//   Thing u = platform::json::read<Thing>(some_boost_json_value);
//   std::string text = platform::json::to_string(t);   // declaration order
//   boost::json::value v = platform::json::write(t);   // keys sorted, as stored in JSONB
//
// Reading accepts the object form (any order, unknown keys skipped, a member given twice refused)
// and the array form (member values in declaration order; only defaulted members may be left off
// the end). Options of ZARVO_JSON_RECORD_IMPL (all optional, members named by C++ identifier, given
// as designated initializers in this order):
//   .defaults      members that keep their initial value when absent (all: .all_default = true)
//   .skip_if_none  optional members left out of the output when none (instead of null)
//   .rename        {member, key} pairs for keys that can't be identifiers ("type")
//   .name          the name in "struct Name" messages (default: the type's own name)
// A member std::optional<std::optional<T>> has three states: absent -> none, null -> some(none).
//
// Enumerations: BOOST_DESCRIBE_ENUM(Kind, text_field, date_field) + ZARVO_JSON_ENUM(Kind) in the
// header; ZARVO_JSON_ENUM_IMPL(Kind) in the .cpp writes identifiers as snake_case tags ("TextField"
// and "kTextField" become "text_field", a trailing '_' is dropped); ZARVO_JSON_ENUM_IMPL_TAGS(Kind,
// "text", "date") gives the tags explicitly, one per enumerator in declaration order.
// platform::json::enum_tag(e) and platform::json::enum_from_tag<E>(text) convert by hand.
//
// Hand-written conversions (a record whose JSON really differs from its fields): declare with
// ZARVO_JSON_RECORD(T) and define in the .cpp with
//   ZARVO_JSON_CUSTOM_IMPL(T, read_fn, write_fn)
// where `T read_fn(const boost::json::value&, platform::json::Context&)` reads (use
// read_at / fail / fail_invalid_type below so messages carry the location) and
// `boost::json::value write_fn(const T&)` writes (use write_ordered for nested records).
//
// Supported member types: std::string, bool, std::int8_t..std::uint64_t (range-checked), double,
// float, std::optional<T>, std::vector<T>, std::map<std::string, T>, boost::json::value / object /
// array (passthrough; written with sorted keys), platform::Uuid, platform::json::Timestamp (RFC 3339
// in, "…Z" out), described enums and records.
//
// The messages follow the wording of serde: "missing field `x`", "duplicate field `x`",
// "invalid type: integer `5`, expected a string", "unknown variant `x`, expected one of `a`, `b`, `c`",
// "invalid length 1, expected struct Thing with 2 elements"; ReadError::location() is the path of the
// failing member from the root ("items[0].name"), empty at the root.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::json {

// The same type as platform::pg::Timestamp.
using Timestamp = platform::Timestamp;

// A value that does not fit the type it is read as.
class ReadError : public std::runtime_error {
 public:
  // One step of a location: a member name or an array index.
  struct Step {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
  };
  ReadError(std::string message, std::string location, std::vector<Step> path = {});
  // The reader's message without the location.
  const std::string& message() const { return message_; }
  // Member names and array indices from the root ("items[0].name"); empty at the root.
  const std::string& location() const { return location_; }
  // The same location step by step.
  const std::vector<Step>& path() const { return path_; }

 private:
  std::string message_;
  std::string location_;
  std::vector<Step> path_;
};

// Text that is not JSON. what() is worded like serde_json's ("expected value at line 1 column 1").
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The state of one read: where the reader is, and the keys the parsed text gave twice.
class Context;

namespace detail {

struct RecordInfo;
struct EnumInfo;
struct Duplicates;

// A failed conversion of one text (a query parameter or a path capture). `type_name` names the
// target type for number and boolean parse failures ("i64", "bool"); empty when `message` says all.
struct TextError {
  std::string message;
  std::string_view type_name;
};

// The conversions of one C++ type, type-erased so that the work is compiled once in json.cpp.
struct Codec {
  void (*read)(const Codec&, const boost::json::value&, void* out, Context&) = nullptr;
  void (*write)(const Codec&, const void* in, boost::json::value& out) = nullptr;
  // Query strings and path captures; null when the type has no text form.
  std::optional<TextError> (*read_text)(const Codec&, std::string_view, void* out) = nullptr;
  // Optional types: whether the value is none, and making it none.
  bool (*is_none)(const void*) = nullptr;
  void (*set_none)(void*) = nullptr;
  const RecordInfo* record = nullptr;
  const EnumInfo* enumeration = nullptr;
  // Element conversions of containers and custom hooks.
  const Codec& (*inner)() = nullptr;
  void (*custom_read)() = nullptr;
  void (*custom_write)() = nullptr;
};

template <class T>
struct tag {};

// Built-in types; records and enums declare theirs with ZARVO_JSON_RECORD / ZARVO_JSON_ENUM,
// found by argument-dependent lookup through tag<T>.
const Codec& zarvo_json_codec(tag<std::string>);
const Codec& zarvo_json_codec(tag<bool>);
const Codec& zarvo_json_codec(tag<std::int8_t>);
const Codec& zarvo_json_codec(tag<std::int16_t>);
const Codec& zarvo_json_codec(tag<std::int32_t>);
const Codec& zarvo_json_codec(tag<std::int64_t>);
const Codec& zarvo_json_codec(tag<std::uint8_t>);
const Codec& zarvo_json_codec(tag<std::uint16_t>);
const Codec& zarvo_json_codec(tag<std::uint32_t>);
const Codec& zarvo_json_codec(tag<std::uint64_t>);
const Codec& zarvo_json_codec(tag<double>);
const Codec& zarvo_json_codec(tag<float>);
const Codec& zarvo_json_codec(tag<platform::Uuid>);
const Codec& zarvo_json_codec(tag<Timestamp>);
const Codec& zarvo_json_codec(tag<boost::json::value>);
const Codec& zarvo_json_codec(tag<boost::json::object>);
const Codec& zarvo_json_codec(tag<boost::json::array>);

template <class T>
const Codec& codec_of();

// Engine of the containers (json.cpp).
bool is_null(const boost::json::value& v);
std::size_t read_array_begin(const boost::json::value& v, Context& c);
void read_array_element(const boost::json::value& v, std::size_t i, void* out, const Codec& elem, Context& c);
void read_map(const boost::json::value& v, void* out, void* (*slot)(void* out, std::string_view key),
              const Codec& elem, Context& c);
void write_null(boost::json::value& out);
void write_array_begin(boost::json::value& out, std::size_t n);
void write_array_element(boost::json::value& out, std::size_t i, const void* in, const Codec& elem);
void write_map_begin(boost::json::value& out);
void write_map_entry(boost::json::value& out, std::string_view key, const void* in, const Codec& elem);

template <class T>
struct OptionalCodec {
  static void read(const Codec& self, const boost::json::value& v, void* out, Context& c) {
    auto& o = *static_cast<std::optional<T>*>(out);
    const Codec& inner = codec_of<T>();
    // A nested optional keeps null for itself: some(none).
    if (is_null(v) && !inner.is_none) {
      o.reset();
      return;
    }
    o.emplace();
    inner.read(inner, v, &*o, c);
  }
  static void write(const Codec& self, const void* in, boost::json::value& out) {
    auto& o = *static_cast<const std::optional<T>*>(in);
    if (!o) return write_null(out);
    const Codec& inner = codec_of<T>();
    inner.write(inner, &*o, out);
  }
  static std::optional<TextError> read_text(const Codec& self, std::string_view s, void* out) {
    auto& o = *static_cast<std::optional<T>*>(out);
    const Codec& inner = codec_of<T>();
    o.emplace();
    return inner.read_text(inner, s, &*o);
  }
  static const Codec& get() {
    static const Codec c = [] {
      Codec k;
      k.read = &read;
      k.write = &write;
      if (codec_of<T>().read_text) k.read_text = &read_text;
      k.is_none = [](const void* p) { return !static_cast<const std::optional<T>*>(p)->has_value(); };
      k.set_none = [](void* p) { static_cast<std::optional<T>*>(p)->reset(); };
      k.inner = &codec_of<T>;
      return k;
    }();
    return c;
  }
};

template <class T>
struct VectorCodec {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> is not supported");
  static void read(const Codec& self, const boost::json::value& v, void* out, Context& c) {
    auto& vec = *static_cast<std::vector<T>*>(out);
    std::size_t n = read_array_begin(v, c);
    vec.clear();
    vec.resize(n);
    const Codec& elem = codec_of<T>();
    for (std::size_t i = 0; i < n; ++i) read_array_element(v, i, &vec[i], elem, c);
  }
  static void write(const Codec& self, const void* in, boost::json::value& out) {
    auto& vec = *static_cast<const std::vector<T>*>(in);
    write_array_begin(out, vec.size());
    const Codec& elem = codec_of<T>();
    for (std::size_t i = 0; i < vec.size(); ++i) write_array_element(out, i, &vec[i], elem);
  }
  static const Codec& get() {
    static const Codec c = [] {
      Codec k;
      k.read = &read;
      k.write = &write;
      k.inner = &codec_of<T>;
      return k;
    }();
    return c;
  }
};

template <class T>
struct MapCodec {
  static void read(const Codec& self, const boost::json::value& v, void* out, Context& c) {
    auto& m = *static_cast<std::map<std::string, T>*>(out);
    m.clear();
    read_map(
        v, out,
        [](void* o, std::string_view key) -> void* {
          auto& mm = *static_cast<std::map<std::string, T>*>(o);
          return &mm[std::string(key)];
        },
        codec_of<T>(), c);
  }
  static void write(const Codec& self, const void* in, boost::json::value& out) {
    auto& m = *static_cast<const std::map<std::string, T>*>(in);
    write_map_begin(out);
    const Codec& elem = codec_of<T>();
    for (auto& [k, val] : m) write_map_entry(out, k, &val, elem);
  }
  static const Codec& get() {
    static const Codec c = [] {
      Codec k;
      k.read = &read;
      k.write = &write;
      k.inner = &codec_of<T>;
      return k;
    }();
    return c;
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T, std::less<std::string>>> : std::true_type {};
template <class T>
struct is_string_map<std::map<std::string, T, std::less<>>> : std::true_type {};

template <class T>
const Codec& codec_of() {
  if constexpr (is_optional<T>::value) {
    return OptionalCodec<typename T::value_type>::get();
  } else if constexpr (is_vector<T>::value) {
    return VectorCodec<typename T::value_type>::get();
  } else if constexpr (is_string_map<T>::value) {
    return MapCodec<typename T::mapped_type>::get();
  } else {
    return zarvo_json_codec(tag<T>{});
  }
}

// Entry points of the engine (json.cpp).
void read_root(const boost::json::value& v, void* out, const Codec& codec);
void parse_root(std::string_view text, void* out, const Codec& codec);
// parse_root for request bodies: a record given as an array with more values than members is
// "trailing characters" (ParseError), and every message ends with " at line L column C", the
// last character of the value that failed.
void parse_body_root(std::string_view text, void* out, const Codec& codec);
void read_nested(const boost::json::value& v, void* out, const Codec& codec, Context& c);
void write_root(const void* in, const Codec& codec, boost::json::value& out, bool sort_keys);
std::string to_string_root(const void* in, const Codec& codec);
std::string to_string_pretty_root(const void* in, const Codec& codec);
std::string_view enum_tag_of(const EnumInfo& info, std::int64_t value);
std::optional<std::int64_t> enum_value_of(const EnumInfo& info, std::string_view tag);

}  // namespace detail

// Reads a T from a JSON value; throws ReadError.
template <class T>
T read(const boost::json::value& v) {
  T out{};
  detail::read_root(v, &out, detail::codec_of<T>());
  return out;
}

// Parses JSON text (refusing a record's member given twice) and reads a T from it; throws
// ParseError for text that is not JSON and ReadError for JSON of the wrong shape.
template <class T>
T parse(std::string_view text) {
  T out{};
  detail::parse_root(text, &out, detail::codec_of<T>());
  return out;
}

// A JSON value with the keys of every object sorted (as a JSON value held in memory keeps them).
template <class T, class V = boost::json::value>
V write(const T& x) {
  V out;
  detail::write_root(&x, detail::codec_of<T>(), out, true);
  return out;
}
// A JSON value with record members in declaration order (for building a response by hand).
template <class T, class V = boost::json::value>
V write_ordered(const T& x) {
  V out;
  detail::write_root(&x, detail::codec_of<T>(), out, false);
  return out;
}
// Compact JSON text with record members in declaration order; objects of passthrough JSON values
// and maps are written with sorted keys.
template <class T>
std::string to_string(const T& x) {
  return detail::to_string_root(&x, detail::codec_of<T>());
}
// The same text laid out for people: one member or element per line, indented by two spaces per
// level, ": " after each key, "[]" and "{}" for empty containers, no newline at the end.
template <class T>
std::string to_string_pretty(const T& x) {
  return detail::to_string_pretty_root(&x, detail::codec_of<T>());
}

// Parses JSON text into a value without reading it as a type; throws ParseError.
boost::json::value parse_value(std::string_view text);
// The object keys of `v` sorted, recursively (the order of an in-memory JSON value).
void sort_keys(boost::json::value& v);
// Structural equality: the same kind and the same content. Numbers compare as integers or as
// fractions, never across (1 and 1.0 differ; a signed and an unsigned integer of one value are
// equal); objects compare member by member whatever their order; arrays element by element.
bool equal(const boost::json::value& a, const boost::json::value& b);

// Enumeration tags.
template <class E>
std::string_view enum_tag(E e) {
  return detail::enum_tag_of(*detail::codec_of<E>().enumeration, static_cast<std::int64_t>(e));
}
template <class E>
std::optional<E> enum_from_tag(std::string_view tag) {
  auto v = detail::enum_value_of(*detail::codec_of<E>().enumeration, tag);
  if (!v) return std::nullopt;
  return static_cast<E>(*v);
}

// For hand-written readers: these keep the location and the duplicate-key check of the read.
// Reads a T from `v`, which sits under `key` (or at index `i`) of the value being read.
template <class T>
T read_at(Context& c, const boost::json::value& v, std::string_view key);
template <class T>
T read_at(Context& c, const boost::json::value& v, std::size_t index);
// Reads a T from `v` at the current location.
template <class T>
T read(const boost::json::value& v, Context& c) {
  T out{};
  detail::read_nested(v, &out, detail::codec_of<T>(), c);
  return out;
}
// Throws a ReadError at the current location.
[[noreturn]] void fail(Context& c, std::string message);
// "invalid type: <what v is>, expected <expected>".
[[noreturn]] void fail_invalid_type(Context& c, const boost::json::value& v, std::string_view expected);
// Whether the parsed text gave `key` twice in the object at the current location (always false
// when reading a value that was not parsed here).
bool is_duplicate(const Context& c, std::string_view key);
// What a value is, in messages: `string "abc"`, "integer `5`", "map", "null".
std::string found_text(const boost::json::value& v);
// Location stack for hand-written readers; prefer read_at.
void push_key(Context& c, std::string_view key);
void push_index(Context& c, std::size_t index);
void pop(Context& c);

namespace detail {
struct PopGuard {
  Context& c;
  ~PopGuard() { pop(c); }
};
}  // namespace detail

template <class T>
T read_at(Context& c, const boost::json::value& v, std::string_view key) {
  push_key(c, key);
  detail::PopGuard guard{c};
  return read<T>(v, c);
}
template <class T>
T read_at(Context& c, const boost::json::value& v, std::size_t index) {
  push_index(c, index);
  detail::PopGuard guard{c};
  return read<T>(v, c);
}

}  // namespace platform::json

// Declares the conversions of a record or an enumeration; use in the header, in the type's
// namespace, after its BOOST_DESCRIBE_*.
#define ZARVO_JSON_RECORD(T) \
  const ::platform::json::detail::Codec& zarvo_json_codec(::platform::json::detail::tag<T>);
#define ZARVO_JSON_ENUM(E) ZARVO_JSON_RECORD(E)
