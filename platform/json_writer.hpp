#pragma once
// Writing JSON text piece by piece, for answers encoded straight from their source (rows of a
// result) instead of through a document tree. The text is what to_string writes for the same
// values: compact, object keys in sorted order, numbers as to_string writes them.

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace platform::json {

// Appends `v`; the keys of its objects (at any depth) in sorted order.
void append(std::string& out, const boost::json::value& v);
// Appends `s` as a JSON string.
void append_string(std::string& out, std::string_view s);

}  // namespace platform::json
