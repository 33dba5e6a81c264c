#pragma once
// Readers of the parts of a request a handler takes: the JSON body, the query string and the
// path captures. They throw platform::http::Rejection with the status and text the router answers:
//   read_json_body  415 "Expected request with `Content-Type: application/json`",
//                   400 "Failed to parse the request body as JSON: …",
//                   422 "Failed to deserialize the JSON body into the target type: <location>: …",
//                   each detail ending " at line L column C"; a record given as an array with
//                   more values than members is 400 "…: trailing characters at line L column C"
//   read_query      400 "Failed to deserialize query string: …"
//   read_path       400 "Invalid URL: …" (500 when the route's captures don't fit the type)
//
//   auto body = platform::http::read_json_body<CreateThing>(req.header("content-type"), req.body);
//   auto query = platform::http::read_query<ListQuery>(req.query);           // a described record
//   auto id = platform::http::read_path<platform::Uuid>(req.captures);       // one capture
//   auto [a, b] = platform::http::read_path<std::tuple<platform::Uuid, std::int64_t>>(req.captures);
//   auto p = platform::http::read_path<ThingPath>(req.captures);             // captures by name
//
// Records read from a query string or from path captures are declared like any other record
// (ZARVO_JSON_RECORD / ZARVO_JSON_RECORD_IMPL); their members take text forms: strings, integers,
// floats, bools ("true"/"false"), UUIDs, RFC 3339 timestamps, enumeration tags, and optionals of these.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http_rejection.hpp"
#include "platform/json.hpp"

namespace platform::http {

// Path captures in pattern order, percent-decoded: {name, value}.
using Captures = std::vector<std::pair<std::string, std::string>>;

// Whether a Content-Type names JSON: application/json or application/<anything>+json.
bool is_json_content_type(std::string_view content_type);

namespace detail {
using platform::json::detail::Codec;
void read_json_body_into(std::optional<std::string_view> content_type, std::string_view body, void* out,
                         const Codec& codec);
void read_query_into(std::string_view raw_query, void* out, const Codec& codec);
// One value from the only capture, or a record's members from the captures by name.
void read_path_into(const Captures& captures, void* out, const Codec& codec);
// Element `index` of a tuple of `count` values, by position.
void read_path_element(const Captures& captures, std::size_t index, std::size_t count, void* out,
                       const Codec& codec);

template <class T>
struct is_tuple : std::false_type {};
template <class... A>
struct is_tuple<std::tuple<A...>> : std::true_type {};
template <class A, class B>
struct is_tuple<std::pair<A, B>> : std::true_type {};
}  // namespace detail

template <class T>
T read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
  T out{};
  detail::read_json_body_into(content_type, body, &out, platform::json::detail::codec_of<T>());
  return out;
}

template <class T>
T read_query(std::string_view raw_query) {
  T out{};
  detail::read_query_into(raw_query, &out, platform::json::detail::codec_of<T>());
  return out;
}

template <class T>
T read_path(const Captures& captures) {
  T out{};
  if constexpr (detail::is_tuple<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (detail::read_path_element(captures, I, n, &std::get<I>(out),
                                 platform::json::detail::codec_of<std::tuple_element_t<I, T>>()),
       ...);
    }
    (std::make_index_sequence<n>{});
  } else {
    detail::read_path_into(captures, &out, platform::json::detail::codec_of<T>());
  }
  return out;
}

}  // namespace platform::http
