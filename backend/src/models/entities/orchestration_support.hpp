#pragma once
// Shared by the .cpp files of the orchestration records only (it pulls in the generic codec):
// enumerations that also read their map form, and the reading of JSONB columns.

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::orchestration::support {

// The codec of an enumeration extended by the map form of a unit variant: besides its text,
// an object with exactly one key, a variant's text, whose value is null ({"text": null}).
// Anything else is refused "string or map".
platform::json::detail::Codec with_map_form(platform::json::detail::Codec base);

// A JSONB (or JSON) column read as text and parsed, object keys sorted as in memory.
// NULL, a missing column or text that is not JSON fail with the database layer's column error.
boost::json::value jsonb_column(const platform::pg::Row& row, std::string_view column);
std::optional<boost::json::value> optional_jsonb_column(const platform::pg::Row& row,
                                                        std::string_view column);

}  // namespace zarvo_backend::models::orchestration::support

// Defines the conversions of an enumeration declared with ZARVO_JSON_ENUM that reads its text or
// its map form; the tags are given in declaration order.
#define ZARVO_ORCHESTRATION_ENUM_IMPL(E, ...)                                                        \
  const ::platform::json::detail::Codec& zarvo_json_codec(::platform::json::detail::tag<E>) {        \
    static const ::platform::json::detail::EnumInfo info =                                           \
        ::platform::json::detail::make_enum_info<E>(#E, std::vector<std::string_view>{__VA_ARGS__}); \
    static const ::platform::json::detail::Codec codec =                                             \
        ::zarvo_backend::models::orchestration::support::with_map_form(                              \
            ::platform::json::detail::enum_codec(info));                                             \
    return codec;                                                                                    \
  }
