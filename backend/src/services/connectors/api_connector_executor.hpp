#pragma once
// What an API connector run does with an answer: the records its `response_parser` selects, and
// each record mapped onto the fields of the target type by the connector's field mapping. Pure
// functions of their inputs (apart from the random source of generated UUIDs).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/integrations/api_connector.hpp"

namespace zarvo_backend::services::api_connector_executor {

// A mapped record (field name to value, keys in ascending byte order), or why it failed.
struct Mapped {
  boost::json::object object;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Applies the entries in order; the first failing entry fails the whole record.
Mapped map_record(const boost::json::value& record,
                  const std::vector<models::api_connector::FieldMappingEntry>& entries,
                  const models::api_connector::MappingContext& context);

// The text form of a value: "" for null, a string's own text, else its compact JSON text.
std::string value_to_string(const boost::json::value& value);

// The texts of the match keys of a mapped record, in the order of `match_keys`; none when one is
// missing (a null member counts, as "").
std::optional<std::vector<std::string>> key_tuple(const boost::json::object& mapped,
                                                  const std::vector<std::string>& match_keys);

// The records of an answer: the elements of the array that the first selected node is, or that
// node when it is an object. Throws AppError: bad request for a query that does not parse or a
// scalar node, internal when the query selects nothing.
std::vector<boost::json::value> extract_records(const boost::json::value& response, std::string_view parser);
// The same, moving the records out of an answer the caller no longer needs.
std::vector<boost::json::value> extract_records(boost::json::value&& response, std::string_view parser);

// The text of a time as generated "datetime" values are written: RFC 3339 with "+00:00" and 0,
// 3, 6 or 9 fraction digits.
std::string generated_datetime(models::api_connector::MappingTime now);

}  // namespace zarvo_backend::services::api_connector_executor
