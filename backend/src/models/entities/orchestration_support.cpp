/*
 * Supplies the enumeration reader that accepts a text or a one-key map, and the readers of JSONB
 * columns. with_map_form swaps only the read function of a codec; both input forms end in the base
 * codec's reader.
 */
#include "models/entities/orchestration_support.hpp"

#include <string>

namespace zarvo_backend::models::orchestration::support {

namespace {

using platform::json::Context;
using platform::json::detail::Codec;
namespace bj = boost::json;

// The base codec's reader, for the text of a variant (it words the unknown-variant refusal).
void read_text_variant(const Codec& self, std::string_view text, void* out, Context& c) {
  // Built afresh because self.read is already read_enum_or_map, which would send the text straight
  // back here without end.
  Codec base = platform::json::detail::enum_codec(*self.enumeration);
  base.read(base, bj::value(text), out, c);
}

void read_enum_or_map(const Codec& self, const bj::value& v, void* out, Context& c) {
  if (v.is_string()) return read_text_variant(self, v.get_string(), out, c);
  if (!v.is_object()) platform::json::fail_invalid_type(c, v, "string or map");
  const auto& obj = v.get_object();
  if (obj.size() != 1) platform::json::fail(c, "invalid value: map, expected map with a single key");
  const auto& entry = *obj.begin();
  // The key is read before its value is checked, so {"unknown": 1} is refused for the key.
  read_text_variant(self, entry.key(), out, c);
  if (!entry.value().is_null()) platform::json::fail_invalid_type(c, entry.value(), "unit");
}

[[noreturn]] void column_error(std::string_view column, std::string_view what) {
  throw platform::pg::Error(
      platform::pg::Error::Kind::Decode,
      "error occurred while decoding column \"" + std::string(column) + "\": " + std::string(what));
}

bj::value parse_column(const platform::pg::Row& row, std::string_view column) {
  // Outside the try, so the database layer's own errors pass unchanged.
  std::string text = row.get<std::string>(column);
  try {
    bj::value v = platform::json::parse_value(text);
    platform::json::sort_keys(v);
    return v;
  } catch (const platform::json::ParseError& e) {
    column_error(column, std::string("not JSON: ") + e.what());
  }
}

}  // namespace

Codec with_map_form(Codec base) {
  base.read = &read_enum_or_map;
  return base;
}

bj::value jsonb_column(const platform::pg::Row& row, std::string_view column) {
  return parse_column(row, column);
}

std::optional<bj::value> optional_jsonb_column(const platform::pg::Row& row, std::string_view column) {
  // Only SQL NULL gives none; a stored JSON null gives a value that holds null.
  if (row.is_null(column)) return std::nullopt;
  return parse_column(row, column);
}

}  // namespace zarvo_backend::models::orchestration::support
