#pragma once
// JSON values written as text in tests.

#include <string_view>

#include <boost/json/value.hpp>

#include "platform/json.hpp"

namespace zarvo_test {

// The value of a JSON text (throws on malformed text).
inline boost::json::value json(std::string_view text) {
  return platform::json::parse_value(text);
}

}  // namespace zarvo_test
