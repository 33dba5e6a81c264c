#pragma once
// Helpers of the orchestration record tests: the text a read fails with, and a JSON value from text.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace orchestration_test {

// "" when `text` reads as T, else the reader's message, prefixed with its location when not at
// the root ("steps[0]: missing field `step_order`").
template <class T>
std::string parse_error(std::string_view text) {
  try {
    (void)platform::json::parse<T>(text);
    return "";
  } catch (const platform::json::ReadError& e) {
    return e.what();
  }
}

// The same for a read from an in-memory JSON value (object keys sorted).
template <class T>
std::string read_error(std::string_view text) {
  try {
    auto v = platform::json::parse_value(text);
    platform::json::sort_keys(v);
    (void)platform::json::read<T>(v);
    return "";
  } catch (const platform::json::ReadError& e) {
    return e.what();
  }
}

// Compact text of a record read from `text` and written again in declaration order.
template <class T>
std::string round_trip(std::string_view text) {
  return platform::json::to_string(platform::json::parse<T>(text));
}

inline boost::json::value json(std::string_view text) {
  auto v = platform::json::parse_value(text);
  platform::json::sort_keys(v);
  return v;
}

inline std::string text_of(const boost::json::value& v) {
  return platform::json::to_string(v);
}

}  // namespace orchestration_test
