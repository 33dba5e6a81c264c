#pragma once
// Lenient reading of the JSON that LLM services stream: a member that is missing or of
// another type reads as absent, never as an error.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "llm_core/streaming.hpp"

namespace zarvo_llm_core::json_access {

// `text` as one JSON value of any type, with the nesting every service's JSON is allowed
// (streaming::json_options); a null value and `ec` set when it does not parse.
inline boost::json::value parse(std::string_view text, boost::system::error_code& ec) {
  return boost::json::parse(text, ec, {}, streaming::json_options());
}

// The member `key` of `v`, or null when `v` is no object or has no such member.
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  return object ? object->if_contains(key) : nullptr;
}
inline boost::json::value* member(boost::json::value& v, std::string_view key) {
  auto* object = v.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The member `key` of `v` when it is a string.
inline std::optional<std::string_view> string_member(const boost::json::object& v, std::string_view key) {
  const auto* found = v.if_contains(key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_string());
}
inline std::optional<std::string_view> string_member(const boost::json::value& v, std::string_view key) {
  const auto* found = member(v, key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_string());
}

// The low 32 bits of a non-negative integer; 0 for anything else (a missing member included).
inline std::uint32_t token_count(const boost::json::value* v) {
  if (!v) return 0;
  if (v->is_uint64()) return static_cast<std::uint32_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint32_t>(v->get_int64());
  return 0;
}
inline std::uint32_t token_count(const boost::json::object& v, std::string_view key) {
  return token_count(v.if_contains(key));
}
inline std::uint32_t token_count(const boost::json::value& v, std::string_view key) {
  return token_count(member(v, key));
}

}  // namespace zarvo_llm_core::json_access
